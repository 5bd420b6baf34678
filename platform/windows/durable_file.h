// Replacing a file so that a power cut leaves either its old content or the whole new one: the new
// bytes reach the disk before the rename that puts them in place does. Without the flush, NTFS may
// keep the rename and lose the data, leaving the target empty or zero-filled.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorin::platform {

// How the flushed temporary takes the target's place.
enum class ReplaceMethod {
    // ReplaceFileW when the target exists, else MoveFileExW with MOVEFILE_REPLACE_EXISTING and
    // MOVEFILE_WRITE_THROUGH.
    ReplaceFileWhenPresent,
    // MoveFileExW with MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH, whether or not the
    // target exists.
    MoveWriteThrough,
};

// The step that failed; each caller words its own message for it.
enum class DurableFileStep {
    None,
    CopyToTemporary,
    OpenTemporary,
    WriteTemporary,
    FlushTemporary,
    ReplaceTarget,
    MoveToTarget,
};

struct DurableFileResult {
    DurableFileStep failedStep = DurableFileStep::None;
    // GetLastError of the failed step; 0 on success.
    unsigned long error = 0;
    // The system's replace failed half-way (the target removed or moved aside) and moving the
    // temporary into place failed too: the temporary is kept, as it holds the only copy of the new
    // bytes, and the target's name is left as the system left it.
    bool temporaryKept = false;
    // GetLastError of that move; 0 unless the temporary was kept.
    unsigned long keptMoveError = 0;

    bool ok() const { return failedStep == DurableFileStep::None; }
};

// Writes a file's buffered data to the disk; false, with the reason in GetLastError, when it
// cannot. The parameter of that type exists so tests can make a flush fail, which a real disk
// seldom does on demand.
using FlushFileFn = bool (*)(void* fileHandle);

// FlushFileBuffers.
bool flushFileToDisk(void* fileHandle);

// Puts the replacement in the target's place; false, with the reason in GetLastError, when it
// cannot. The parameter of that type exists so tests can make the replace fail half-way, as
// Windows documents it may (ERROR_UNABLE_TO_MOVE_REPLACEMENT and ..._2), which no disk does on
// demand.
using ReplaceFileFn = bool (*)(const std::filesystem::path& target, const std::filesystem::path& replacement);

// ReplaceFileW without a backup name, ignoring merge errors.
bool replaceFileInPlace(const std::filesystem::path& target, const std::filesystem::path& replacement);

// A rename or replace refused with ERROR_SHARING_VIOLATION or ERROR_ACCESS_DENIED (and a replace
// refused with ERROR_UNABLE_TO_REMOVE_REPLACED, as Windows reports a held target there) is tried
// again after pauses of 100, 200, 300 and 400 ms: SteamVR reads its files while it runs, and
// scanners and the indexer open a file just closed. Then the last refusal is reported.
using RetryPauseFn = void (*)(unsigned long milliseconds);

// Sleep.
void pauseBeforeRetry(unsigned long milliseconds);

// Sets the pause for every later write and copy of this process and returns the one it replaces.
// For tests, which let a holder go at the moment a try was refused rather than race the pauses.
RetryPauseFn setRetryPause(RetryPauseFn pause);

// Writes the bytes to the temporary (created or truncated), flushes and closes it, then puts it in
// the target's place. When the replace fails half-way, the temporary is moved into place instead.
// On any other failure the target is as it was and the temporary is removed, unless it was the
// temporary that could not be opened or it is kept (see temporaryKept). Logs nothing.
DurableFileResult writeFileDurably(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                   std::string_view bytes, ReplaceMethod method,
                                   FlushFileFn flush = flushFileToDisk, ReplaceFileFn replace = replaceFileInPlace);

// Copies the source to the temporary, flushes it, then moves it to the destination with
// MOVEFILE_WRITE_THROUGH, over an existing destination only when replaceExisting is set. On any
// failure the destination is as it was and the temporary is removed.
DurableFileResult copyFileDurably(const std::filesystem::path& source, const std::filesystem::path& destination,
                                  const std::filesystem::path& temporary, bool replaceExisting,
                                  FlushFileFn flush = flushFileToDisk);

}  // namespace quorin::platform
