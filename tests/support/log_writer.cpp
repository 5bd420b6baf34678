/*
 * Drives log_writer.exe for tests. runLogWriter turns the options into its command line, and the
 * turn helpers start it in --hold-turn mode. logFilePath and splitLogLines name and read the files
 * that such writers produce.
 */
#include "tests/support/log_writer.h"

#include <algorithm>

namespace quorin::test {

namespace {

std::filesystem::path logWriterExe() { return testBinaryDir() / L"log_writer.exe"; }

}  // namespace

ProcessResult runLogWriter(const std::filesystem::path& log, const std::string& tag, int lines,
                           const LogWriterOptions& options) {
    // Positional order as the program parses it: log file, tag, line count, then the optional
    // gate. --pad goes last, and only when positive.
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
    // False when the start failed, when the exit code is not 0, or when the output does not begin
    // with "held" (for example "failed").
    return run.started && run.exitCode == 0 && run.standardOutput.starts_with("held");
}

std::filesystem::path logFilePath(const std::filesystem::path& active, int i) {
    if (i == 0) return active;
    std::filesystem::path rotated = active;
    // Appends the number to the whole name: quorin.log with 3 gives quorin.log.3.
    rotated += L"." + std::to_wstring(i);
    return rotated;
}

std::vector<std::string> splitLogLines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(bytes.substr(start, end - start));
    // A trailing line feed adds no empty last line: "a\nb\n" and "a\nb" both give {"a", "b"}, and
    // an empty text gives none.
    if (start != bytes.size()) lines.push_back(bytes.substr(start));
    return lines;
}

}  // namespace quorin::test
