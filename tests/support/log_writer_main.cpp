// Writes lines into a log file through the client's file sink, as another start of the client
// would: a process of its own with a sink of its own.
//
// Usage: log_writer.exe <log file> <tag> <lines> [<gate>] [--pad <count>]
//   Writes the lines "<tag> <n> end" for n = 0 to <lines> - 1, each at INFO; with --pad, "<tag> <n>"
//   is followed by a space and <count> dots before " end", to give the lines a length.
//   With <gate>, it first releases the named semaphore "<gate>-ready" and then waits (at most 60 s)
//   for the named event "<gate>-go", so that a test can let several writers start at one moment.
// The sink's own messages (rotation warnings) go to standard error. Exits with 0, or 2 on bad
// arguments and 3 when the gate cannot be used.
//
// Usage: log_writer.exe --hold-turn <log file> <keep|abandon>
//   Takes the turn that the log's writers share and writes "held" to standard output; with keep it
//   gives the turn back once its standard input reaches its end and exits with 0, with abandon it
//   exits with 0 at once, still holding it. Writes "failed" and exits with 1 when it cannot have it.
#include "logging/log_turn.h"
#include "logging/logger.h"
#include "logging/path_text.h"

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>

#include <windows.h>
#include <shellapi.h>

namespace {

bool passGate(const std::wstring& gate) {
    const HANDLE ready = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, (gate + L"-ready").c_str());
    const HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, (gate + L"-go").c_str());
    const bool passed = ready != nullptr && go != nullptr && ReleaseSemaphore(ready, 1, nullptr) &&
                        WaitForSingleObject(go, 60000) == WAIT_OBJECT_0;
    if (ready != nullptr) CloseHandle(ready);
    if (go != nullptr) CloseHandle(go);
    return passed;
}

int holdTurn(const std::filesystem::path& logFile, bool keep) {
    quorin::common::LogTurn turn(logFile);
    if (!quorin::common::LogTurn::had(turn.take(std::chrono::milliseconds(60000)))) {
        std::puts("failed");
        std::fflush(stdout);
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    if (!keep) ExitProcess(0);
    char byte;
    DWORD got = 0;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(input, &byte, 1, &got, nullptr) && got > 0) {
    }
    turn.give();
    return 0;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv != nullptr && argc == 4 && std::wcscmp(argv[1], L"--hold-turn") == 0 &&
        (std::wcscmp(argv[3], L"keep") == 0 || std::wcscmp(argv[3], L"abandon") == 0)) {
        const std::filesystem::path logFile = argv[2];
        const bool keep = std::wcscmp(argv[3], L"keep") == 0;
        LocalFree(argv);
        return holdTurn(logFile, keep);
    }
    long pad = 0;
    if (argv != nullptr && argc >= 6 && std::wcscmp(argv[argc - 2], L"--pad") == 0) {
        pad = std::wcstol(argv[argc - 1], nullptr, 10);
        argc -= 2;
    }
    if (argv == nullptr || argc < 4 || argc > 5 || pad < 0) {
        std::fputws(L"usage: log_writer.exe <log file> <tag> <lines> [<gate>] [--pad <count>]\n"
                    L"       log_writer.exe --hold-turn <log file> <keep|abandon>\n",
                    stderr);
        return 2;
    }
    const std::filesystem::path logFile = argv[1];
    const std::string tag = quorin::common::pathToUtf8(argv[2]);
    const long lines = std::wcstol(argv[3], nullptr, 10);
    const std::wstring gate = argc == 5 ? argv[4] : L"";
    LocalFree(argv);
    if (!gate.empty() && !passGate(gate)) return 3;

    std::string padding;
    if (pad > 0) padding = std::string(1, ' ').append(static_cast<size_t>(pad), '.');
    const auto sink = quorin::common::makeFileLogSink(logFile);
    for (long n = 0; n < lines; ++n)
        sink->write(quorin::common::LogLevel::INFO, tag + " " + std::to_string(n) + padding + " end");
    return 0;
}
