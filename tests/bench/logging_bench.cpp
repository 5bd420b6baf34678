// Log lines per second through the client's logger (standard error and the file) against a loop
// that only opens, appends and closes the same file per line, the cost every line must pay.
// Run: wine build/mingw/bench/logging_bench.exe [lines] 2>bench-stderr.txt
// Standard error to a file, as the client's is: under Wine a line to /dev/null costs about 1.4 ms,
// which this figure would take for the logger's.
#include "logging/logger.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace quorin::common;

namespace {

template <typename F>
double linesPerSecond(int lines, F&& writeLine) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) writeLine(i);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return lines / elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::stoi(argv[1]) : 20000;
    const auto dir = std::filesystem::temp_directory_path() / "quorin-logging-bench";
    std::filesystem::create_directories(dir);
    const auto baselinePath = dir / "baseline.log";
    const auto loggerPath = dir / "quorin.log";
    std::filesystem::remove(baselinePath);
    std::filesystem::remove(loggerPath);

    const std::string text = "Config detection.cooldownMs out of range; clamped to 1000";
    const double baseline = linesPerSecond(lines, [&](int) {
        std::ofstream f(baselinePath, std::ios::app | std::ios::binary);
        f << "[12:00:00.000] [INFO] " << text << '\n';
    });

    auto logger = makeMultiSinkLogger({makeStdoutLogSink(), makeFileLogSink(loggerPath)});
    const double client = linesPerSecond(lines, [&](int) { logger->log(LogLevel::INFO, text); });

    std::printf("lines: %d\nbaseline (open, append, close): %.0f lines/s\n", lines, baseline);
    std::printf("MultiSinkLogger (stderr + file):  %.0f lines/s\nratio: %.3f\n", client, client / baseline);
    std::filesystem::remove_all(dir);
    return 0;
}
