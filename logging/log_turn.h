// The turn that the writers of one log file take, across every process that writes it: a named
// mutex whose name comes from the log's full path, so that the lock stays where it is while the
// files it guards are renamed by a rotation.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace quorin::common {

// Not for several threads at once: its one user calls it under the file sink's lock.
class LogTurn {
public:
    enum class Taken {
        Yes,
        // The writer that had it ended without giving it back: whatever it was doing to the files
        // may be left half done.
        FromEndedWriter,
        // Another writer kept it for the whole patience.
        RanOut,
        // Another writer kept it, and it was not waited for: a wait had run out since this one last
        // had it.
        NotWaitedFor,
        // No mutex could be had under the name (another kind of object has it, or its rights refuse
        // this process); the reason is in error().
        NoMutex,
    };

    // Whether the turn is this writer's, to be given back.
    static bool had(Taken taken) { return taken == Taken::Yes || taken == Taken::FromEndedWriter; }

    explicit LogTurn(const std::filesystem::path& log);
    ~LogTurn();
    LogTurn(const LogTurn&) = delete;
    LogTurn& operator=(const LogTurn&) = delete;

    // Waits at most `patience` for the turn, but not at all once a wait has run out, until the turn
    // has been had again: a writer that keeps it (a process stopped in a debugger) costs the others
    // one wait, not one at every line. Only the thread that took it may give it back.
    Taken take(std::chrono::milliseconds patience);
    void give();

    const std::wstring& mutexName() const { return name; }
    // The Windows error of the last attempt to have the mutex, when it failed.
    unsigned long error() const { return openError; }

private:
    void openOrCreate();

    std::wstring name;
    void* mutex = nullptr;
    unsigned long openError = 0;
    bool waitRanOut = false;
};

// "Local\quorin-log-" and 16 hexadecimal digits hashed from the log's full path, case-folded: every
// spelling of one path (relative, with "..", other letter case, forward slashes) gives one name,
// and no path gives a name too long or with a backslash where an object name may not have one.
std::wstring logTurnName(const std::filesystem::path& log);

}  // namespace quorin::common
