// The rotating file sink: one open, append and close per line, rotation at 5 MiB into .1 to .5. The
// writers of every process take one turn (log_turn.h) for a line and the rotation it brings.
#include "logging/log_turn.h"
#include "logging/logger.h"
#include "logging/static_mutex.h"
#include "platform/windows/posix_delete.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <windows.h>

namespace quorin::common {

namespace {

constexpr std::uintmax_t rotationThresholdBytes = 5 * 1024 * 1024;
constexpr int keptOlderFiles = 5;

constinit StaticMutex fileSinkMutex;

// A file handle that closes itself, or the error code of the CreateFileW call that failed.
class FileHandle {
public:
    FileHandle() = default;
    static FileHandle adopt(HANDLE handle) {
        FileHandle file;
        file.handle = handle;
        file.openError = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        return file;
    }
    ~FileHandle() { close(); }
    FileHandle(FileHandle&& other) noexcept
        : handle(std::exchange(other.handle, INVALID_HANDLE_VALUE)), openError(other.openError) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            close();
            handle = std::exchange(other.handle, INVALID_HANDLE_VALUE);
            openError = other.openError;
        }
        return *this;
    }

    bool isOpen() const { return handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle; }
    DWORD error() const { return openError; }
    bool missing() const { return openError == ERROR_FILE_NOT_FOUND || openError == ERROR_PATH_NOT_FOUND; }
    // Neither open nor missing: another program holds the file in a way that forbids the access.
    bool blocked() const { return !isOpen() && !missing(); }
    void close() {
        if (isOpen()) CloseHandle(std::exchange(handle, INVALID_HANDLE_VALUE));
    }

private:
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD openError = ERROR_FILE_NOT_FOUND;
};

// A writer that keeps its turn longer (a process stopped in a debugger) does not stall this one's
// log: the line is written without the turn, and later lines do not wait for it again until they
// have had it (log_turn.h).
constexpr auto turnPatience = std::chrono::milliseconds(500);

// Which file a handle is on, whatever its name is by now.
struct FileIdentity {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information)) return std::nullopt;
    return FileIdentity{information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
}

// Whether the file ends inside a line: a writer that was cut short (a full disk, a process that
// ended) left no line feed.
bool endsInsideALine(HANDLE file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart == 0) return false;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(size.QuadPart - 1);
    at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
    char last = '\n';
    DWORD got = 0;
    return ReadFile(file, &last, 1, &got, &at) && got == 1 && last != '\n';
}

// The handle may only append (FILE_APPEND_DATA without FILE_WRITE_DATA), so each write lands at the
// end the file has at that moment, even from a writer that could not have the turn. Read access is
// for the look at the last byte, attributes for the file's identity; delete sharing lets another
// process rotate the file meanwhile, and a line then goes with the file it began in.
FileHandle openForAppend(const std::filesystem::path& path) {
    return FileHandle::adopt(CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Appends the line with one write; the file's size after it, read through the same handle.
std::optional<std::uintmax_t> append(HANDLE file, std::string& line) {
    // Without it the next line would be glued onto the end of a cut one.
    if (endsInsideALine(file)) line.insert(line.begin(), '\n');
    // What it reports needs no answer here: a write cut short leaves the file inside a line, and
    // the next line of any writer, this process's or another's, starts on a line of its own above.
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return std::nullopt;
    return static_cast<std::uintmax_t>(size.QuadPart);
}

// A file of the rotation opened for deletion, sharing everything. The open fails while another
// program holds the file without delete sharing (a log viewer), which would make its move fail;
// once it is open, no program can open the file that way until the handle is closed.
FileHandle claim(const std::filesystem::path& file) {
    return FileHandle::adopt(CreateFileW(file.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Removes a claimed file. The POSIX delete (NTFS, Windows 10 1607 and later) takes its name away at
// once; the older delete, where the system refuses that one, leaves the name behind while another
// program has the file open with delete sharing (a log follower, a scanner, the search indexer),
// until that program lets go. A failure is not reported here: where a move onto the name follows,
// the caller looks whether the name is free.
void removeClaimed(FileHandle& file) {
    if (!platform::markForPosixDelete(file.get())) {
        FILE_DISPOSITION_INFO disposition{TRUE};
        SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition);
    }
    file.close();
}

class FileLogSink final : public ILogSink {
public:
    explicit FileLogSink(std::filesystem::path path) : path(std::move(path)), turn(this->path) {
        if (!this->path.parent_path().empty()) {
            std::error_code ec;
            std::filesystem::create_directories(this->path.parent_path(), ec);
        }
    }

    void write(LogLevel level, std::string_view message) override {
        std::lock_guard lock(fileSinkMutex);
        std::string line = formatLogLine(level, message);
        line += '\n';
        // Opened before the turn: the open is the dearest step of a line, and the writers of other
        // processes need not wait for it.
        FileHandle file = openForAppend(path);
        if (!file.isOpen()) return;
        const LogTurn::Taken taken = turn.take(turnPatience);
        if (taken == LogTurn::Taken::NoMutex) warnNoTurnOnce();
        if (!LogTurn::had(taken)) {
            // Without the turn a line may still go out (it only appends), but nothing may move:
            // the writer that has the turn may be in the middle of a rotation.
            append(file.get(), line);
            return;
        }
        // Also given back when a rotation throws (no memory), or every other writer would wait out
        // its patience at every line for as long as this thread lives.
        const struct GivenBack {
            LogTurn& turn;
            ~GivenBack() { turn.give(); }
        } givenBack{turn};
        if (taken == LogTurn::Taken::FromEndedWriter) rotationMayBeUnfinished = true;
        const auto size = append(file.get(), line);
        const bool full = size && *size >= rotationThresholdBytes;
        const std::optional<FileIdentity> measured = full ? identityOf(file.get()) : std::nullopt;
        file.close();
        if (full || rotationMayBeUnfinished) rotate(full, measured);
    }

private:
    using OlderFiles = std::array<FileHandle, keptOlderFiles + 1>;  // indexed 1 to 5

    std::filesystem::path gen(int i) const {
        if (i == 0) return path;
        std::filesystem::path rotated = path;
        rotated += L"." + std::to_wstring(i);
        return rotated;
    }

    // Where a rotation puts the active file first, until it has made room at .1. Found on disk, it
    // tells a writer of any process that a rotation was left unfinished (its process ended, or a
    // move failed), and the other files tell where it stopped.
    std::filesystem::path setAsidePath() const {
        std::filesystem::path aside = path;
        aside += L".rotating";
        return aside;
    }

    // Step 0 is the active file's move; step i (1 to 4) moves .i to .i+1.
    void warnOnce(int step, unsigned long errorCode) {
        if (rotationWarned) return;
        rotationWarned = true;
        if (step == 0) {
            std::fprintf(stderr,
                         "[quorin-log-rotation] MoveFileExW(active -> .1) failed (GetLastError=%lu); log will continue "
                         "at oversize. (one-shot warning)\n",
                         errorCode);
            return;
        }
        std::fprintf(stderr,
                     "[quorin-log-rotation] MoveFileExW(%ls -> %ls) failed (GetLastError=%lu); log will continue at "
                     "oversize. (one-shot warning)\n",
                     gen(step).c_str(), gen(step + 1).c_str(), errorCode);
    }

    // Without the mutex no writer of this process can rotate, and the log would grow without
    // bound unsaid.
    void warnNoTurnOnce() {
        if (turnWarned) return;
        turnWarned = true;
        std::fprintf(stderr,
                     "[quorin-log-turn] CreateMutexExW(%ls) failed (GetLastError=%lu); log will continue without "
                     "rotation. (one-shot warning)\n",
                     turn.mutexName().c_str(), turn.error());
    }

    // Never replaces its target: a file that another process put there in the meantime is kept.
    bool move(const std::filesystem::path& from, const std::filesystem::path& to, int step) {
        if (MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
        warnOnce(step, GetLastError());
        return false;
    }

    // A claim that failed because another program holds the file: the rotation waits for it.
    bool heldElsewhere(const FileHandle& claimed, const std::filesystem::path& file, int step) {
        if (!claimed.blocked()) return false;
        blockedBy = file;
        warnOnce(step, claimed.error());
        return true;
    }

    // Removes the claimed .5 before anything moves; false while its name is still there, which .4's
    // move would meet (a file deleted the older way while another program holds it). The rotation
    // then waits for the name as for a held file, and warns with what that move would report.
    bool oldestRemovedAndItsNameFree(FileHandle& oldest) {
        removeClaimed(oldest);
        const auto oldestPath = gen(keptOlderFiles);
        if (claim(oldestPath).missing()) return true;
        blockedBy = oldestPath;
        warnOnce(keptOlderFiles - 1, ERROR_ALREADY_EXISTS);
        return false;
    }

    // `measured`: the file whose size was found full, when it could be told.
    void rotate(bool activeIsFull, const std::optional<FileIdentity>& measured) {
        // The file that stopped the last attempt is tried first: while it stays held, a line costs
        // one open instead of one for every file of the rotation.
        if (!blockedBy.empty()) {
            if (claim(blockedBy).blocked()) return;
            blockedBy.clear();
        }
        // Another process may have left a rotation unfinished since this sink last looked.
        if (activeIsFull) rotationMayBeUnfinished = true;
        if (!finishUnfinishedRotation()) return;
        if (activeIsFull) startRotation(measured);
    }

    // Drops .5, shifts .4 to .1 up by one (skipping gaps) and makes the active file .1. Every file
    // that moves or goes is claimed before anything moves: started over at every line or in every
    // new process while one of them was held open, a rotation that moved what it could would drop
    // one more old file each time.
    void startRotation(const std::optional<FileIdentity>& measured) {
        // Missing when the line went into a file that another writer rotated between this one's
        // open and its turn, and no line has made a new active file yet (or it was deleted by hand).
        FileHandle active = claim(gen(0));
        if (heldElsewhere(active, gen(0), 0) || active.missing()) return;
        // Without it a line opened just before another writer's rotation, and so written into the
        // rotated file, would find that full file and rotate the new active one too.
        if (const auto current = identityOf(active.get()); measured && current && *current != *measured) return;
        OlderFiles older;
        for (int i = keptOlderFiles - 1; i >= 1; --i) {
            older[i] = claim(gen(i));
            if (heldElsewhere(older[i], gen(i), i)) return;
        }
        older[keptOlderFiles] = claim(gen(keptOlderFiles));
        // A held .5 is in the way of .4's move; without a .4 it just stays.
        if (older[keptOlderFiles - 1].isOpen() &&
            heldElsewhere(older[keptOlderFiles], gen(keptOlderFiles), keptOlderFiles - 1))
            return;

        if (older[keptOlderFiles].isOpen()) {
            // Without a .4 nothing moves onto its name.
            if (!older[keptOlderFiles - 1].isOpen()) removeClaimed(older[keptOlderFiles]);
            else if (!oldestRemovedAndItsNameFree(older[keptOlderFiles])) return;
        }

        if (!move(gen(0), setAsidePath(), 0)) return;
        rotationMayBeUnfinished = true;
        for (int i = keptOlderFiles - 1; i >= 1; --i) {
            if (older[i].isOpen() && !move(gen(i), gen(i + 1), i)) return;
        }
        if (move(setAsidePath(), gen(1), 0)) rotationMayBeUnfinished = false;
    }

    // Completes a rotation that set the active file aside and stopped before it became .1. Its
    // shifts ran from the top and each left a free number behind, so the files from .1 up to the
    // first free number are the ones still to shift; with no number free it stopped before .5 went.
    // False while it cannot be completed.
    bool finishUnfinishedRotation() {
        if (!rotationMayBeUnfinished) return true;
        const FileHandle aside = claim(setAsidePath());
        if (heldElsewhere(aside, setAsidePath(), 0)) return false;
        if (aside.missing()) {
            rotationMayBeUnfinished = false;
            return true;
        }
        OlderFiles older;
        int firstFree = 1;
        for (; firstFree <= keptOlderFiles; ++firstFree) {
            older[firstFree] = claim(gen(firstFree));
            if (older[firstFree].missing()) break;
            // A held .5 is in the way of .4's move.
            if (heldElsewhere(older[firstFree], gen(firstFree), std::min(firstFree, keptOlderFiles - 1)))
                return false;
        }
        if (firstFree > keptOlderFiles) {
            if (!oldestRemovedAndItsNameFree(older[keptOlderFiles])) return false;
            firstFree = keptOlderFiles;
        }
        for (int i = firstFree - 1; i >= 1; --i) {
            if (!move(gen(i), gen(i + 1), i)) return false;
        }
        if (!move(setAsidePath(), gen(1), 0)) return false;
        rotationMayBeUnfinished = false;
        return true;
    }

    std::filesystem::path path;
    bool rotationWarned = false;
    bool turnWarned = false;
    LogTurn turn;
    std::filesystem::path blockedBy;
    // Until the first line has looked, a rotation left by another process may be on disk.
    bool rotationMayBeUnfinished = true;
};

}  // namespace

std::shared_ptr<ILogSink> makeFileLogSink(std::filesystem::path path) {
    return std::make_shared<FileLogSink>(std::move(path));
}

}  // namespace quorin::common
