// Writes lines into a log file through the client's file sink, as another start of the client
// would: a process of its own with a sink of its own.
//
// Usage: log_writer.exe <log file> <tag> <lines> [<gate>]
//   Writes the lines "<tag> <n> end" for n = 0 to <lines> - 1, each at INFO.
//   With <gate>, it first releases the named semaphore "<gate>-ready" and then waits (at most 60 s)
//   for the named event "<gate>-go", so that a test can let several writers start at one moment.
// The sink's own messages (rotation warnings) go to standard error. Exits with 0, or 2 on bad
// arguments and 3 when the gate cannot be used.
#include "logging/logger.h"
#include "logging/path_text.h"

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

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 4 || argc > 5) {
        std::fputws(L"usage: log_writer.exe <log file> <tag> <lines> [<gate>]\n", stderr);
        return 2;
    }
    const std::filesystem::path logFile = argv[1];
    const std::string tag = quorin::common::pathToUtf8(argv[2]);
    const long lines = std::wcstol(argv[3], nullptr, 10);
    const std::wstring gate = argc == 5 ? argv[4] : L"";
    LocalFree(argv);
    if (!gate.empty() && !passGate(gate)) return 3;

    const auto sink = quorin::common::makeFileLogSink(logFile);
    for (long n = 0; n < lines; ++n)
        sink->write(quorin::common::LogLevel::INFO, tag + " " + std::to_string(n) + " end");
    return 0;
}
