// The turn that the writers of one log file take, across every process that writes it: a named
// mutex whose name comes from the log's full path, so that the lock stays where it is while the
// files it guards are renamed by a rotation.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace quorin::common {

class LogTurn {
public:
    enum class Taken {
        No,  // another writer kept the turn past the patience, or no mutex could be had
        Yes,
        // The writer that had it ended without giving it back: whatever it was doing to the files
        // may be left half done.
        FromEndedWriter,
    };

    explicit LogTurn(const std::filesystem::path& log);
    ~LogTurn();
    LogTurn(const LogTurn&) = delete;
    LogTurn& operator=(const LogTurn&) = delete;

    // Waits at most `patience` for the turn. Only the thread that took it may give it back.
    Taken take(std::chrono::milliseconds patience);
    void give();

private:
    std::wstring name;
    void* mutex = nullptr;
};

// "Local\quorin-log-" and 16 hexadecimal digits hashed from the log's full path, case-folded: every
// spelling of one path (relative, with "..", other letter case, forward slashes) gives one name,
// and no path gives a name too long or with a backslash where an object name may not have one.
std::wstring logTurnName(const std::filesystem::path& log);

}  // namespace quorin::common
