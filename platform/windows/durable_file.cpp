#include "platform/windows/durable_file.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <system_error>

namespace quorin::platform {

namespace {

namespace fs = std::filesystem;

constexpr DWORD kMoveIntoPlace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
// WriteFile takes a 32-bit count; a larger text goes out in pieces.
constexpr std::size_t kLargestWrite = 1u << 30;
// About one second in all: long enough for a reader or a scanner to let go, short enough for a
// command-line run or a save to report a file that stays held.
constexpr unsigned long kPausesBeforeRetry[] = {100, 200, 300, 400};

std::atomic<RetryPauseFn> retryPause{pauseBeforeRetry};

bool heldForAMoment(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// Windows' ReplaceFileW answers a target held without delete sharing with this error; like the two
// above, it leaves both files under their own names.
bool replaceHeldForAMoment(DWORD error) {
    return heldForAMoment(error) || error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// Calls the step until it succeeds or fails for another reason than a hold, pausing between tries;
// GetLastError is the last try's.
template <typename Step>
bool tryWhileHeld(Step step, bool (*held)(DWORD)) {
    for (const unsigned long pause : kPausesBeforeRetry) {
        if (step()) {
            return true;
        }
        const DWORD error = GetLastError();
        if (!held(error)) {
            return false;
        }
        retryPause.load()(pause);
    }
    return step();
}

bool moveIntoPlace(const fs::path& from, const fs::path& to, DWORD flags) {
    return tryWhileHeld([&] { return MoveFileExW(from.c_str(), to.c_str(), flags) != FALSE; }, heldForAMoment);
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// The error is taken before the temporary is removed, which may set another one.
DurableFileResult failAndRemove(DurableFileStep step, const fs::path& temporary) {
    const DurableFileResult result{step, GetLastError()};
    removeQuietly(temporary);
    return result;
}

bool writeAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto chunk = static_cast<DWORD>(std::min(bytes.size(), kLargestWrite));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
            return false;
        }
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

// A copy keeps its source's attributes, and a read-only file cannot be opened for the write access
// that flushing needs: without lifting the flag for the flush, a read-only source could not be
// copied at all.
bool flushCopiedFile(const fs::path& path, FlushFileFn flush, DurableFileStep& failedStep) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    const bool readOnly = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (readOnly) {
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        failedStep = DurableFileStep::OpenTemporary;
        return false;
    }
    const bool flushed = flush(file);
    const DWORD flushError = GetLastError();
    CloseHandle(file);
    if (!flushed) {
        // Left writable: a read-only file could not be removed.
        SetLastError(flushError);
        failedStep = DurableFileStep::FlushTemporary;
        return false;
    }
    if (readOnly) {
        SetFileAttributesW(path.c_str(), attributes);
    }
    return true;
}

}  // namespace

bool flushFileToDisk(void* fileHandle) {
    return FlushFileBuffers(fileHandle) != FALSE;
}

bool replaceFileInPlace(const fs::path& target, const fs::path& replacement) {
    return ReplaceFileW(target.c_str(), replacement.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                        nullptr) != FALSE;
}

void pauseBeforeRetry(unsigned long milliseconds) {
    Sleep(milliseconds);
}

RetryPauseFn setRetryPause(RetryPauseFn pause) {
    return retryPause.exchange(pause);
}

DurableFileResult writeFileDurably(const fs::path& target, const fs::path& temporary, std::string_view bytes,
                                   ReplaceMethod method, FlushFileFn flush, ReplaceFileFn replace) {
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {DurableFileStep::OpenTemporary, GetLastError()};
    }
    DurableFileStep failedStep = DurableFileStep::None;
    if (!writeAll(file, bytes)) {
        failedStep = DurableFileStep::WriteTemporary;
    } else if (!flush(file)) {
        failedStep = DurableFileStep::FlushTemporary;
    }
    const DWORD writeError = GetLastError();
    if (!CloseHandle(file) && failedStep == DurableFileStep::None) {
        return failAndRemove(DurableFileStep::WriteTemporary, temporary);
    }
    if (failedStep != DurableFileStep::None) {
        SetLastError(writeError);
        return failAndRemove(failedStep, temporary);
    }

    std::error_code ec;
    if (method == ReplaceMethod::ReplaceFileWhenPresent && fs::exists(target, ec)) {
        if (tryWhileHeld([&] { return replace(target, temporary); }, replaceHeldForAMoment)) {
            return {};
        }
        const DWORD replaceError = GetLastError();
        if (replaceError != ERROR_UNABLE_TO_MOVE_REPLACEMENT && replaceError != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
            return failAndRemove(DurableFileStep::ReplaceTarget, temporary);
        }
        // The target is gone or moved aside and the temporary still has its own name: removing it
        // would leave neither the old content nor the new under the target's name.
        if (moveIntoPlace(temporary, target, kMoveIntoPlace)) {
            return {};
        }
        DurableFileResult kept{DurableFileStep::ReplaceTarget, replaceError};
        kept.temporaryKept = true;
        kept.keptMoveError = GetLastError();
        return kept;
    }
    if (!moveIntoPlace(temporary, target, kMoveIntoPlace)) {
        return failAndRemove(DurableFileStep::MoveToTarget, temporary);
    }
    return {};
}

DurableFileResult copyFileDurably(const fs::path& source, const fs::path& destination, const fs::path& temporary,
                                  bool replaceExisting, FlushFileFn flush) {
    if (!CopyFileW(source.c_str(), temporary.c_str(), FALSE)) {
        return failAndRemove(DurableFileStep::CopyToTemporary, temporary);
    }
    DurableFileStep failedStep = DurableFileStep::None;
    if (!flushCopiedFile(temporary, flush, failedStep)) {
        return failAndRemove(failedStep, temporary);
    }
    const DWORD flags = replaceExisting ? kMoveIntoPlace : MOVEFILE_WRITE_THROUGH;
    if (!moveIntoPlace(temporary, destination, flags)) {
        const DurableFileResult result{DurableFileStep::MoveToTarget, GetLastError()};
        // A read-only copy could not be removed and would stay behind.
        SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
        removeQuietly(temporary);
        return result;
    }
    return {};
}

}  // namespace quorin::platform
