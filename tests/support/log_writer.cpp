#include "tests/support/log_writer.h"

#include <algorithm>

namespace quorin::test {

namespace {

std::filesystem::path logWriterExe() { return testBinaryDir() / L"log_writer.exe"; }

}  // namespace

ProcessResult runLogWriter(const std::filesystem::path& log, const std::string& tag, int lines,
                           const LogWriterOptions& options) {
    std::vector<std::wstring> arguments{log.wstring(), std::filesystem::path(tag).wstring(), std::to_wstring(lines)};
    if (!options.gate.empty()) arguments.push_back(options.gate);
    if (options.pad > 0) {
        arguments.push_back(L"--pad");
        arguments.push_back(std::to_wstring(options.pad));
    }
    ProcessOptions processOptions;
    processOptions.timeout = options.timeout;
    ProcessResult result = runProcess(logWriterExe(), arguments, processOptions);
    // Its standard error is in text mode, which ends lines in CR LF.
    std::erase(result.standardError, '\r');
    return result;
}

LogTurnHeldByAnotherProcess::LogTurnHeldByAnotherProcess(const std::filesystem::path& log)
    : HeldByAnotherProcess(logWriterExe(), L"--hold-turn \"" + log.wstring() + L"\" keep") {}

bool endWhileHoldingTheLogTurn(const std::filesystem::path& log) {
    const ProcessResult run = runProcess(logWriterExe(), {L"--hold-turn", log.wstring(), L"abandon"});
    return run.started && run.exitCode == 0 && run.standardOutput.starts_with("held");
}

}  // namespace quorin::test
