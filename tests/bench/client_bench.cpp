// Benchmarks of the client (run by hand, not by ctest):
//
//   client_bench.exe              both measurements below
//   client_bench.exe --sleep-loop <seconds>   the reference program: Sleep(50) in a loop
//
// 1. CPU time of quorin.exe hidden to the tray (started with --minimized, the fake driver
//    answering on the lowest free port of 27015-27025) over 30 s, against the reference program over the same 30 s. Goal: at
//    most 1.1 times the reference.
// 2. The time of one pollDriverHealth call with the driver absent (nothing on 27015-27025) and
//    present (every request due, and none due).
//
// Run from build/mingw/bench with the project's Wine prefix, for example
//   WINEPREFIX=build/wineprefix wine build/mingw/bench/client_bench.exe 2>/dev/null

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/quorin_app.h"
#include "steamvr/driver_api.h"
#include "tests/support/fake_driver.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kSettle = 5s;
constexpr auto kMeasured = 30s;

std::filesystem::path ownPath() {
    wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    return std::filesystem::path(std::wstring(path, length));
}

double cpuSeconds(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return -1.0;
    const auto ticks = [](const FILETIME& time) {
        return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

HANDLE start(const std::wstring& commandLine) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::wstring mutableLine = commandLine;
    if (!CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        return nullptr;
    }
    CloseHandle(info.hThread);
    return info.hProcess;
}

// CPU seconds the process uses during the measured window, after it has settled.
double measureCpu(HANDLE process) {
    std::this_thread::sleep_for(kSettle);
    const double before = cpuSeconds(process);
    std::this_thread::sleep_for(kMeasured);
    return cpuSeconds(process) - before;
}

void hiddenClientAgainstSleeper() {
    std::unique_ptr<quorin::test::FakeDriver> listening;
    for (int port = 27015; port <= 27025 && !listening; ++port) {
        auto candidate = std::make_unique<quorin::test::FakeDriver>();
        if (candidate->start(port)) listening = std::move(candidate);
    }
    if (!listening) {
        std::printf("none of the driver's ports 27015-27025 is free\n");
        return;
    }
    const std::filesystem::path client = ownPath().parent_path().parent_path() / L"quorin.exe";
    HANDLE clientProcess = start(L"\"" + client.wstring() + L"\" --minimized");
    if (clientProcess == nullptr) {
        std::printf("cannot start %ls\n", client.c_str());
        return;
    }
    const double clientCpu = measureCpu(clientProcess);
    if (HWND window = FindWindowW(L"QuorinMain", nullptr)) {
        PostMessageW(window, WM_COMMAND, quorin::apps::ID_TRAY_EXIT, 0);
    }
    if (WaitForSingleObject(clientProcess, 20000) == WAIT_TIMEOUT) TerminateProcess(clientProcess, 1);
    CloseHandle(clientProcess);

    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kSettle + kMeasured + 5s).count();
    HANDLE sleeper = start(L"\"" + ownPath().wstring() + L"\" --sleep-loop " + std::to_wstring(seconds));
    const double sleeperCpu = measureCpu(sleeper);
    WaitForSingleObject(sleeper, INFINITE);
    CloseHandle(sleeper);

    std::printf("hidden to the tray, 30 s: client %.3f s CPU, Sleep(50) loop %.3f s CPU, ratio %.2f (goal <= 1.10)\n",
                clientCpu, sleeperCpu, sleeperCpu > 0 ? clientCpu / sleeperCpu : 0.0);
    std::map<std::string, int> perRoute;
    for (const auto& request : listening->requests()) ++perRoute[request.method + " " + request.path];
    std::printf("requests of the hidden client over its %lld s:", static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(kSettle + kMeasured).count()));
    for (const auto& [route, count] : perRoute) std::printf(" %s %d;", route.c_str(), count);
    std::printf("\n");
}

struct Timing {
    double medianMs;
    double maxMs;
};

template <typename Prepare>
Timing timePolls(quorin::apps::QuorinApp& state, int calls, Prepare prepare) {
    std::vector<double> samples;
    for (int call = 0; call < calls; ++call) {
        prepare();
        const auto started = Clock::now();
        state.pollDriverHealth();
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples.back()};
}

void pollDriverHealthCalls() {
    quorin::apps::QuorinApp state;
    const auto everythingDue = [&state] {
        state.lastHealthProbe = {};
        state.lastStatePoll = {};
        state.lastLevelPoll = {};
    };

    state.driverClient = quorin::steamvr::createDriverApi("127.0.0.1", 27015, 27025);
    const Timing absent = timePolls(state, 30, everythingDue);
    std::printf("pollDriverHealth, driver absent (probe of 27015-27025): median %.2f ms, max %.2f ms\n",
                absent.medianMs, absent.maxMs);

    quorin::test::FakeDriver driver;
    const int port = driver.startOnFreePort();
    state.driverClient = quorin::steamvr::createDriverApi("127.0.0.1", port, port);
    state.driverClient->connect();
    const Timing present = timePolls(state, 100, everythingDue);
    std::printf("pollDriverHealth, driver present, health + state + level due: median %.2f ms, max %.2f ms\n",
                present.medianMs, present.maxMs);
    const Timing idle = timePolls(state, 1000, [] {});
    std::printf("pollDriverHealth, driver present, nothing due: median %.4f ms, max %.4f ms\n", idle.medianMs,
                idle.maxMs);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--sleep-loop") == 0) {
        const auto until = Clock::now() + std::chrono::seconds(std::atoi(argv[2]));
        while (Clock::now() < until) Sleep(50);
        return 0;
    }
    pollDriverHealthCalls();
    hiddenClientAgainstSleeper();
    return 0;
}
