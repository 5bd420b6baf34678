// Benchmarks of the client (run by hand, not by ctest):
//
//   client_bench.exe              the three measurements below
//   client_bench.exe --sleep-loop <seconds>   the reference program: Sleep(50) in a loop
//
// 1. The time of one pollDriverHealth call with the driver absent (nothing on 27015-27025) and
//    present (every request due, and none due).
// 2. CPU time of quorin.exe shown (a normal start) over 10 s, with the fake driver answering on
//    the lowest free port of 27015-27025. Under Xvfb the present does not wait for a vertical
//    blank, so this is the cost of the window when nothing else paces it.
// 3. CPU time of quorin.exe hidden to the tray (started with --minimized, the same fake driver)
//    over 30 s, against the reference program over the same 30 s. Goal: at most 1.1 times the
//    reference.
//
// The client needs a display for its window: a measurement whose client did not make its window,
// or ended early, says so and what the client last logged as an error, and prints no figure.
//
// Run from the project's folder under Wine with a display, standard error to a file (see the
// README's benchmark paragraph), for example
//   WINEPREFIX=$PWD/build/wineprefix xvfb-run -a wine build/mingw/bench/client_bench.exe 2>bench-stderr.txt

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/quorin_app.h"
#include "steamvr/driver_api.h"
#include "tests/support/fake_driver.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kSettle = 5s;
constexpr auto kHiddenMeasured = 30s;
constexpr auto kShownMeasured = 10s;
constexpr auto kWindowWait = 60s;

std::filesystem::path ownPath() {
    wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    return std::filesystem::path(std::wstring(path, length));
}

std::filesystem::path clientPath() { return ownPath().parent_path().parent_path() / L"quorin.exe"; }

template <typename Duration>
long long wholeSeconds(Duration duration) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

double windowsCpuSeconds(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return -1.0;
    const auto ticks = [](const FILETIME& time) {
        return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

// Under Wine, GetProcessTimes of another process leaves out the threads that Wine did not make
// itself, among them Mesa's llvmpipe threads that draw the window (a shown client read 0.3 s of
// CPU in 10 s that way where Linux counted 26 s). There the time is read from Linux's /proc
// through Wine's drive Z:, for the process whose command line carries a tag of the benchmark's.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::string readWhole(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::filesystem::path unixProcessTagged(const std::string& tag) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(L"Z:\\proc", error)) {
        const std::wstring name = entry.path().filename().wstring();
        if (name.empty() || name.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
        if (readWhole(entry.path() / L"cmdline").find(tag) != std::string::npos) return entry.path();
    }
    return {};
}

// User and system time of all of the process's threads, in USER_HZ (100 on Linux) ticks.
double unixCpuSeconds(const std::filesystem::path& process) {
    const std::string stat = readWhole(process / L"stat");
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return -1.0;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::vector<std::string> field;
    for (std::string value; fields >> value;) field.push_back(value);
    // After the name: state (field 3) ... utime (14), stime (15).
    if (field.size() < 13) return -1.0;
    return (std::stod(field[11]) + std::stod(field[12])) / 100.0;
}

// The CPU time of one started process, its own threads and any others.
class ProcessCpu {
public:
    ProcessCpu(HANDLE process, std::string tag) : process_(process), tag_(std::move(tag)) {}
    // Negative when it cannot be read.
    double seconds() {
        if (!underWine()) return windowsCpuSeconds(process_);
        if (unixProcess_.empty()) unixProcess_ = unixProcessTagged(tag_);
        return unixProcess_.empty() ? -1.0 : unixCpuSeconds(unixProcess_);
    }

private:
    HANDLE process_;
    std::string tag_;
    std::filesystem::path unixProcess_;
};

// A command-line argument that no mode of the client or the benchmark looks at, unique to one
// started process.
std::string processTag() {
    static int started = 0;
    return "--bench-tag-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++started);
}

bool hasEnded(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// Starts a program; its standard output and error go to `output` when one is given.
HANDLE start(const std::wstring& commandLine, const std::filesystem::path& output = {}) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE outputFile = INVALID_HANDLE_VALUE;
    if (!output.empty()) {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        outputFile = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (outputFile == INVALID_HANDLE_VALUE) return nullptr;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = outputFile;
        startup.hStdError = outputFile;
    }
    PROCESS_INFORMATION info{};
    std::wstring mutableLine = commandLine;
    const BOOL inherit = outputFile != INVALID_HANDLE_VALUE;
    const BOOL started =
        CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, inherit, 0, nullptr, nullptr, &startup, &info);
    if (outputFile != INVALID_HANDLE_VALUE) CloseHandle(outputFile);
    if (!started) return nullptr;
    CloseHandle(info.hThread);
    return info.hProcess;
}

std::wstring widened(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

HWND windowOf(HANDLE process) {
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, L"QuorinMain", nullptr)) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == GetProcessId(process)) return window;
    }
    return nullptr;
}

// The last line the client logged at ERROR, or a note that there was none.
std::string lastErrorLine(const std::filesystem::path& output) {
    std::ifstream file(output, std::ios::binary);
    std::string line;
    std::string lastError;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("[ERROR]") != std::string::npos) lastError = line;
    }
    return lastError.empty() ? "no ERROR line in its output" : "its last ERROR line: " + lastError;
}

std::string exitText(HANDLE process) {
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return "exit code " + std::to_string(code);
}

// One quorin.exe started for a measurement, ended by the tray menu's "Exit" when it goes.
class MeasuredClient {
public:
    MeasuredClient(const std::wstring& arguments, bool shown) {
        output_ = std::filesystem::temp_directory_path() /
                  (shown ? L"quorin-bench-shown.txt" : L"quorin-bench-hidden.txt");
        const std::string tag = processTag();
        process_ = start(L"\"" + clientPath().wstring() + L"\"" + arguments + L" " + widened(tag), output_);
        if (process_ == nullptr) {
            failure_ = "quorin.exe did not start (" + clientPath().string() + ")";
            return;
        }
        cpu_.emplace(process_, tag);
        const auto deadline = Clock::now() + kWindowWait;
        while (Clock::now() < deadline) {
            if (hasEnded(process_)) {
                failure_ = "the client ended before it made its window (" + exitText(process_) + "; " +
                           lastErrorLine(output_) + ")";
                return;
            }
            HWND window = windowOf(process_);
            if (window != nullptr && (!shown || IsWindowVisible(window))) return;
            std::this_thread::sleep_for(100ms);
        }
        failure_ = "the client made no window within " + std::to_string(wholeSeconds(kWindowWait)) + " s";
    }

    ~MeasuredClient() {
        if (process_ == nullptr) return;
        if (HWND window = windowOf(process_)) PostMessageW(window, WM_COMMAND, quorin::apps::ID_TRAY_EXIT, 0);
        if (WaitForSingleObject(process_, 20000) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
        CloseHandle(process_);
        std::error_code ignored;
        std::filesystem::remove(output_, ignored);
    }

    MeasuredClient(const MeasuredClient&) = delete;
    MeasuredClient& operator=(const MeasuredClient&) = delete;

    // CPU seconds over `measured` after the client has settled; empty, with the reason in
    // failure(), when the client was not running with its window all along.
    std::optional<double> measureCpu(Clock::duration measured) {
        if (!failure_.empty()) return std::nullopt;
        std::this_thread::sleep_for(kSettle);
        const double before = cpu_->seconds();
        std::this_thread::sleep_for(measured);
        const double after = cpu_->seconds();
        if (hasEnded(process_) || windowOf(process_) == nullptr) {
            failure_ = "the client ended during the measurement (" + exitText(process_) + "; " +
                       lastErrorLine(output_) + ")";
            return std::nullopt;
        }
        if (before < 0 || after < 0) {
            failure_ = "its CPU time could not be read";
            return std::nullopt;
        }
        return after - before;
    }

    const std::string& failure() const { return failure_; }

private:
    HANDLE process_ = nullptr;
    std::optional<ProcessCpu> cpu_;
    std::filesystem::path output_;
    std::string failure_;
};

// A fake driver on the lowest free port of the driver's, where the client looks first.
std::unique_ptr<quorin::test::FakeDriver> driverOnTheClientsPorts() {
    for (int port = 27015; port <= 27025; ++port) {
        auto candidate = std::make_unique<quorin::test::FakeDriver>();
        if (candidate->start(port)) return candidate;
    }
    return nullptr;
}

void printRequests(const quorin::test::FakeDriver& driver, const char* what, Clock::duration during) {
    std::map<std::string, int> perRoute;
    for (const auto& request : driver.requests()) ++perRoute[request.method + " " + request.path];
    std::printf("requests of the %s client over %lld s:", what, wholeSeconds(during));
    for (const auto& [route, count] : perRoute) std::printf(" %s %d;", route.c_str(), count);
    std::printf("\n");
}

void shownClient(quorin::test::FakeDriver& driver) {
    MeasuredClient client(L"", true);
    driver.clearRequests();
    const std::optional<double> cpu = client.measureCpu(kShownMeasured);
    if (!cpu) {
        std::printf("shown, %lld s: not measured: %s\n", wholeSeconds(kShownMeasured), client.failure().c_str());
        return;
    }
    std::printf("shown, %lld s: client %.3f s CPU (%.2f cores)\n", wholeSeconds(kShownMeasured), *cpu,
                *cpu / std::chrono::duration<double>(kShownMeasured).count());
    printRequests(driver, "shown", kSettle + kShownMeasured);
}

void hiddenClientAgainstSleeper(quorin::test::FakeDriver& driver) {
    std::optional<double> clientCpu;
    {
        MeasuredClient client(L" --minimized", false);
        driver.clearRequests();
        clientCpu = client.measureCpu(kHiddenMeasured);
        if (!clientCpu) {
            std::printf("hidden to the tray, %lld s: not measured: %s\n", wholeSeconds(kHiddenMeasured),
                        client.failure().c_str());
            return;
        }
    }
    const long long seconds = wholeSeconds(kSettle + kHiddenMeasured + 5s);
    const std::string tag = processTag();
    HANDLE sleeper =
        start(L"\"" + ownPath().wstring() + L"\" --sleep-loop " + std::to_wstring(seconds) + L" " + widened(tag));
    if (sleeper == nullptr) {
        std::printf("hidden to the tray, %lld s: client %.3f s CPU; the Sleep(50) loop did not start, no ratio\n",
                    wholeSeconds(kHiddenMeasured), *clientCpu);
        return;
    }
    ProcessCpu cpu(sleeper, tag);
    std::this_thread::sleep_for(kSettle);
    const double before = cpu.seconds();
    std::this_thread::sleep_for(kHiddenMeasured);
    const double after = cpu.seconds();
    WaitForSingleObject(sleeper, INFINITE);
    CloseHandle(sleeper);
    if (before < 0 || after < 0) {
        std::printf("hidden to the tray, %lld s: client %.3f s CPU; the CPU time of the Sleep(50) loop could not be "
                    "read, no ratio\n",
                    wholeSeconds(kHiddenMeasured), *clientCpu);
        return;
    }
    const double sleeperCpu = after - before;

    std::printf("hidden to the tray, %lld s: client %.3f s CPU, Sleep(50) loop %.3f s CPU",
                wholeSeconds(kHiddenMeasured), *clientCpu, sleeperCpu);
    if (sleeperCpu > 0) {
        std::printf(", ratio %.2f (goal <= 1.10)\n", *clientCpu / sleeperCpu);
    } else {
        std::printf("; the loop used no measurable CPU, no ratio\n");
    }
    printRequests(driver, "hidden", kSettle + kHiddenMeasured);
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
    // The reference program's third argument is the tag that its CPU time is found by.
    if (argc >= 3 && std::strcmp(argv[1], "--sleep-loop") == 0) {
        const auto until = Clock::now() + std::chrono::seconds(std::atoi(argv[2]));
        while (Clock::now() < until) Sleep(50);
        return 0;
    }
    pollDriverHealthCalls();
    std::unique_ptr<quorin::test::FakeDriver> driver = driverOnTheClientsPorts();
    if (!driver) {
        std::printf("shown and hidden to the tray: not measured: none of the driver's ports 27015-27025 is free\n");
        return 0;
    }
    shownClient(*driver);
    hiddenClientAgainstSleeper(*driver);
    return 0;
}
