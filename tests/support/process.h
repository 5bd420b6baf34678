// Starts a program (under Wine, a Windows process like the test itself) and collects what it
// wrote and how it ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quorin::test {

struct ProcessResult {
    bool started = false;  // when false, standardError says why
    bool timedOut = false;  // the process was killed after the timeout
    unsigned long exitCode = 0;
    std::string standardOutput;
    std::string standardError;
};

struct ProcessOptions {
    std::chrono::milliseconds timeout{30000};
    // Extra or replaced environment variables ("NAME", "value"); the rest is inherited.
    std::vector<std::pair<std::wstring, std::wstring>> environment;
    std::filesystem::path workingDirectory;  // empty: the test's own
};

// Runs `program` with the arguments (each quoted as needed) and waits for it.
ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                         const ProcessOptions& options = {});

// build/mingw/quorin.exe, found from the test executable's own folder (build/mingw/tests).
std::filesystem::path quorinExePath();
// The folder of the running test executable.
std::filesystem::path testBinaryDir();
// The current user's roaming application-data folder (where quorin.exe keeps Quorin\quorin.log).
std::filesystem::path roamingAppDataDir();

}  // namespace quorin::test
