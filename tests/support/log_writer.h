// Other processes on one log, through log_writer.exe: another start of the client that writes lines
// through a file sink of its own, or one that holds the turn the log's writers share.
#pragma once

#include "tests/support/file_holder.h"
#include "tests/support/process.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quorin::test {

struct LogWriterOptions {
    // The named gate "<gate>-ready" / "<gate>-go" it passes before its first line; empty: none.
    std::wstring gate;
    // Dots after "<tag> <n>", to give the lines a length.
    int pad = 0;
    std::chrono::milliseconds timeout{120000};
};

// Runs log_writer.exe, which writes `lines` lines "<tag> <n> end" (n from 0) and ends; its standard
// error (the sink's warnings) comes with LF line ends.
ProcessResult runLogWriter(const std::filesystem::path& log, const std::string& tag, int lines,
                           const LogWriterOptions& options = {});

// The log's turn, held by log_writer.exe until release().
class LogTurnHeldByAnotherProcess : public HeldByAnotherProcess {
public:
    explicit LogTurnHeldByAnotherProcess(const std::filesystem::path& log);
};

// The log's file of that number: 0 the active file, 1 to 5 the rotated ones ("quorin.log.3").
std::filesystem::path logFilePath(const std::filesystem::path& active, int i);

// Every line of a log file's text without its line feed; a last line cut short is kept as it is.
std::vector<std::string> splitLogLines(const std::string& bytes);

// A log_writer.exe that takes the log's turn and ends without giving it back; true once it has.
bool endWhileHoldingTheLogTurn(const std::filesystem::path& log);

}  // namespace quorin::test
