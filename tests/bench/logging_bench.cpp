// Log lines per second through the client's logger (standard error and the file) against a loop
// that only opens, appends and closes the same file per line, the cost every line must pay; then
// the file sink alone in one process, and in two processes writing one log at once (the second is
// a copy of this program), where the writers take turns.
// Run: wine build/mingw/bench/logging_bench.exe [lines] 2>bench-stderr.txt
// Standard error to a file, as the client's is: under Wine a line to /dev/null costs about 1.4 ms,
// which this figure would take for the logger's.
#include "logging/logger.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <windows.h>

using namespace quorin::common;

namespace {

const std::string text = "Config detection.cooldownMs out of range; clamped to 1000";

template <typename F>
double secondsFor(int lines, F&& writeLine) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) writeLine(i);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

void writeThroughFileSink(const std::filesystem::path& log, int lines) {
    const auto sink = makeFileLogSink(log);
    for (int i = 0; i < lines; ++i) sink->write(LogLevel::INFO, text);
}

// The second writer: signals "<gate>-ready", waits for "<gate>-go", then writes its lines.
int runSecondWriter(const std::filesystem::path& log, int lines, const std::wstring& gate) {
    const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, (gate + L"-ready").c_str());
    const HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, (gate + L"-go").c_str());
    const bool passed = ready != nullptr && go != nullptr && SetEvent(ready) &&
                        WaitForSingleObject(go, 60000) == WAIT_OBJECT_0;
    if (ready != nullptr) CloseHandle(ready);
    if (go != nullptr) CloseHandle(go);
    if (!passed) return 3;
    writeThroughFileSink(log, lines);
    return 0;
}

// Lines per second of two processes writing `lines` each into one log at once, or 0 when the
// second process could not be started or did not finish.
double twoWritersLinesPerSecond(const std::filesystem::path& log, int lines) {
    const std::wstring gate = L"Local\\quorin-logging-bench-" + std::to_wstring(GetCurrentProcessId());
    const HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, (gate + L"-ready").c_str());
    const HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (gate + L"-go").c_str());
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --second-writer \"" + log.wstring() + L"\" " +
                               std::to_wstring(lines) + L" " + gate;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    double linesPerSecond = 0;
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
        CloseHandle(child.hThread);
        if (WaitForSingleObject(ready, 60000) == WAIT_OBJECT_0) {
            const auto start = std::chrono::steady_clock::now();
            SetEvent(go);
            writeThroughFileSink(log, lines);
            DWORD exitCode = 1;
            if (WaitForSingleObject(child.hProcess, 600000) == WAIT_OBJECT_0 &&
                GetExitCodeProcess(child.hProcess, &exitCode) && exitCode == 0) {
                const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
                linesPerSecond = 2.0 * lines / elapsed.count();
            }
        }
        if (WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(child.hProcess, 1);
        CloseHandle(child.hProcess);
    }
    CloseHandle(ready);
    CloseHandle(go);
    return linesPerSecond;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--second-writer")
        return runSecondWriter(argv[2], std::stoi(argv[3]), std::filesystem::path(argv[4]).wstring());

    const int lines = argc > 1 ? std::stoi(argv[1]) : 20000;
    const auto dir = std::filesystem::temp_directory_path() / "quorin-logging-bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto baselinePath = dir / "baseline.log";

    const double baseline = lines / secondsFor(lines, [&](int) {
        std::ofstream f(baselinePath, std::ios::app | std::ios::binary);
        f << "[12:00:00.000] [INFO] " << text << '\n';
    });

    auto logger = makeMultiSinkLogger({makeStdoutLogSink(), makeFileLogSink(dir / "quorin.log")});
    const double client = lines / secondsFor(lines, [&](int) { logger->log(LogLevel::INFO, text); });

    const auto oneWriterLog = dir / "one-writer.log";
    const double oneWriter = lines / secondsFor(1, [&](int) { writeThroughFileSink(oneWriterLog, lines); });
    const double twoWriters = twoWritersLinesPerSecond(dir / "two-writers.log", lines);

    std::printf("lines: %d\nbaseline (open, append, close): %.0f lines/s\n", lines, baseline);
    std::printf("MultiSinkLogger (stderr + file):  %.0f lines/s\nratio: %.3f\n", client, client / baseline);
    std::printf("file sink, one writer alone:      %.0f lines/s\n", oneWriter);
    if (twoWriters > 0)
        std::printf("file sink, two writers at once:   %.0f lines/s (both processes together)\n", twoWriters);
    else
        std::printf("file sink, two writers at once:   the second writer did not run\n");
    std::filesystem::remove_all(dir);
    return twoWriters > 0 ? 0 : 1;
}
