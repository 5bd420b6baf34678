// Costs of the driver client against raw cpp-httplib requests with the same timeouts:
// (a) a whole probe of eleven ports where nothing listens, against raw requests whose sockets ask
// for the same connect option as the driver link's (and, for scale, against plain ones), and how
// many connects it makes,
// (b) one GET /state on a local server; (c) what the UI thread's isConnected costs while another
// thread probes eleven ports that accept and never answer, against the same call with no probe
// running; and (d) how long a window's message waits while its thread's connect meets the connect
// thread's probe of eleven stalled or trickling ports, against one probe of those ports.
// Run by hand: wine build/mingw/bench/driver_bench.exe 2>driver_bench.log
// (standard error to a file: under Wine each line written to /dev/null costs about a
// millisecond, which would swamp the log lines' share of (a)).

#include "logging/logger.h"
#include "steamvr/driver_api.h"
#include "steamvr/driver_transport.h"
#include "tests/support/fake_driver.h"
#include "tests/support/hostile_peer.h"
#include "tests/support/ports.h"

#include <httplib.h>
#include <windows.h>
#include <mstcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double medianMicroseconds;
    double meanMicroseconds;
    double maximumMicroseconds;
};

Figures summarise(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    double total = 0;
    for (double sample : samples) total += sample;
    return {samples[samples.size() / 2], total / static_cast<double>(samples.size()),
            samples.back()};
}

double microsecondsOf(const std::function<void()>& work) {
    const auto started = Clock::now();
    work();
    return std::chrono::duration<double, std::micro>(Clock::now() - started).count();
}

// Keeps the probe's log lines out of the figure for its HTTP work alone.
class SilentLogger : public quorin::common::ILogger {
public:
    void log(quorin::common::LogLevel, std::string_view) override {}
    void setLevel(quorin::common::LogLevel) override {}
    quorin::common::LogLevel level() const override { return quorin::common::LogLevel::INFO; }
};

// The driver link asks this of every socket it makes, and the asking costs a call into the system
// whether or not it is honoured (under Wine a round trip to its server): a floor of plain sockets
// would charge that call to the client.
void askForNoSynRetransmission(socket_t sock) {
    TCP_INITIAL_RTO_PARAMETERS parameters{TCP_INITIAL_RTO_UNSPECIFIED_RTT,
                                          TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS};
    DWORD returned = 0;
    WSAIoctl(sock, SIO_TCP_INITIAL_RTO, &parameters, sizeof(parameters), nullptr, 0, &returned,
             nullptr, nullptr);
}

void report(const char* what, const Figures& ours, const Figures& raw) {
    std::printf("%s\n  driver client: median %.0f us, mean %.0f us\n"
                "  raw httplib:   median %.0f us, mean %.0f us\n  ratio (median): %.3f\n",
                what, ours.medianMicroseconds, ours.meanMicroseconds, raw.medianMicroseconds,
                raw.meanMicroseconds, ours.medianMicroseconds / raw.medianMicroseconds);
}

// A window on a thread of its own that stands for the UI thread: on kProbeNow it makes the call
// that the health poll makes when the client is not connected, which holds up every message
// behind it; kPing is answered at once.
class UiThread {
public:
    static constexpr UINT kProbeNow = WM_APP + 1;
    static constexpr UINT kPing = WM_APP + 2;

    UiThread() {
        thread = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [this] { return window != nullptr || failed; });
    }

    ~UiThread() {
        if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
        thread.join();
    }

    bool started() const { return window != nullptr; }

    // Has the UI thread call connect on `api` and returns once that call has begun.
    void startProbe(quorin::steamvr::IDriverApi& api) {
        probing = &api;
        inCall = false;
        PostMessageW(window, kProbeNow, 0, 0);
        while (!inCall) std::this_thread::yield();
    }

    // The round trip of one message sent to the window, in microseconds.
    double pingMicroseconds() {
        return microsecondsOf([this] { SendMessageW(window, kPing, 0, 0); });
    }

private:
    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<UiThread*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (message == kProbeNow && self != nullptr) {
            self->inCall = true;
            self->probing.load()->connect();
            return 0;
        }
        if (message == kPing) return 1;
        if (message == WM_CLOSE) {
            DestroyWindow(hwnd);
            return 0;
        }
        if (message == WM_DESTROY) {
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }

    void run() {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"DriverBenchUi";
        RegisterClassW(&windowClass);
        HWND created = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0,
                                       HWND_MESSAGE, nullptr, windowClass.hInstance, nullptr);
        if (created != nullptr) {
            SetWindowLongPtrW(created, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            window = created;
            failed = created == nullptr;
        }
        ready.notify_all();
        if (created == nullptr) return;
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    }

    std::thread thread;
    std::mutex mutex;
    std::condition_variable ready;
    HWND window = nullptr;
    bool failed = false;
    std::atomic<quorin::steamvr::IDriverApi*> probing{nullptr};
    std::atomic<bool> inCall{false};
};

// (d) for one kind of port: the window's message round trip while the UI thread's connect meets
// the connect thread's probe, which has just begun, against a probe of the same ports alone.
bool reportStallRoundTrip(const char* kind, quorin::test::HostileMode mode, UiThread& ui) {
    using namespace quorin;
    const test::HostilePeerRange peers(mode);
    if (peers.firstPort() == 0) {
        std::printf("(d) %s: no free run of eleven ports\n", kind);
        return false;
    }
    const int first = peers.firstPort();
    const int last = peers.lastPort();
    std::vector<double> probes;
    std::vector<double> roundTrips;
    for (int round = 0; round < 5; ++round) {
        probes.push_back(microsecondsOf([first, last] {
            steamvr::createDriverApi("127.0.0.1", first, last)->connect();
        }));
        auto api = steamvr::createDriverApi("127.0.0.1", first, last);
        const int seen = peers.front().connectionsAccepted();
        std::thread connectThread([&api] { api->connect(); });
        peers.front().waitForConnections(seen + 1, std::chrono::seconds(5));
        ui.startProbe(*api);
        roundTrips.push_back(ui.pingMicroseconds());
        connectThread.join();
    }
    const Figures probe = summarise(probes);
    const Figures roundTrip = summarise(roundTrips);
    const double goal = probe.medianMicroseconds + 200000;
    std::printf("(d) window message round trip, %s ports, 5 rounds\n"
                "  one probe alone:        median %.0f ms\n"
                "  round trip:             median %.0f ms, max %.0f ms\n"
                "  goal: at most one probe + 200 ms = %.0f ms: %s\n",
                kind, probe.medianMicroseconds / 1000, roundTrip.medianMicroseconds / 1000,
                roundTrip.maximumMicroseconds / 1000, goal / 1000,
                roundTrip.maximumMicroseconds <= goal ? "met" : "NOT met");
    return true;
}

}  // namespace

int main() {
    using namespace quorin;

    const int first = test::findFreePortRun(11);
    if (first == 0) {
        std::printf("no free run of eleven ports\n");
        return 1;
    }
    const auto connectOnce = [first] {
        auto api = steamvr::createDriverApi("127.0.0.1", first, first + 10);
        api->connect();
    };
    const auto rawProbeOf = [first](bool withConnectOption) {
        for (int port = first; port <= first + 10; ++port) {
            httplib::Client client("127.0.0.1", port);
            client.set_connection_timeout(0, 100000);
            client.set_read_timeout(0, 100000);
            if (withConnectOption) client.set_socket_options(askForNoSynRetransmission);
            client.Get("/health");
        }
    };
    const auto rawProbe = [&rawProbeOf] { rawProbeOf(true); };
    const auto plainRawProbe = [&rawProbeOf] { rawProbeOf(false); };
    const auto logger = common::getLogger();
    const auto silent = std::make_shared<SilentLogger>();
    std::vector<double> probeOurs;
    std::vector<double> probeSilent;
    std::vector<double> probeRaw;
    std::vector<double> probePlainRaw;
    // One sample of each in turn, so that load from elsewhere on the machine hits all four.
    for (int round = 0; round < 30; ++round) {
        probeOurs.push_back(microsecondsOf(connectOnce));
        common::setLogger(silent);
        probeSilent.push_back(microsecondsOf(connectOnce));
        common::setLogger(logger);
        probeRaw.push_back(microsecondsOf(rawProbe));
        probePlainRaw.push_back(microsecondsOf(plainRawProbe));
    }
    const Figures probe = summarise(probeOurs);
    const Figures plain = summarise(probePlainRaw);
    report("(a) connect, nothing listening on eleven ports; raw sockets ask for the same connect "
           "option",
           probe, summarise(probeRaw));
    std::printf("  raw httplib, plain sockets: median %.0f us, mean %.0f us\n"
                "  ratio to plain sockets (median): %.3f\n",
                plain.medianMicroseconds, plain.meanMicroseconds,
                probe.medianMicroseconds / plain.medianMicroseconds);
    report("(a') the same with the log lines dropped", summarise(probeSilent), summarise(probeRaw));
    const std::uint64_t socketsBefore = steamvr::driverSocketsMade();
    connectOnce();
    std::printf("  connects of one probe, each after asking for no SYN retransmission: %llu "
                "(one per port: 11)\n",
                static_cast<unsigned long long>(steamvr::driverSocketsMade() - socketsBefore));

    test::FakeDriver driver;
    const int port = driver.startOnFreePort();
    if (port <= 0) {
        std::printf("cannot start the local server\n");
        return 1;
    }
    auto api = steamvr::createDriverApi("127.0.0.1", port, port);
    if (api->connect() != steamvr::ConnectResult::Connected) {
        std::printf("cannot connect to the local server\n");
        return 1;
    }
    const auto rawGet = [port] {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(0, 250000);
        client.set_read_timeout(0, 250000);
        client.Get("/state");
    };
    // One sample of each in turn here too, after a few to warm both paths up.
    for (int round = 0; round < 20; ++round) {
        api->getState();
        rawGet();
    }
    std::vector<double> ours;
    std::vector<double> raw;
    for (int round = 0; round < 500; ++round) {
        ours.push_back(microsecondsOf([&api] { api->getState(); }));
        raw.push_back(microsecondsOf(rawGet));
        if (round % 100 == 99) driver.clearRequests();
    }
    report("(b) getState on a local server, 500 of each in turn", summarise(ours), summarise(raw));
    std::printf("  goal: ratio at most 1.1\n");

    auto stalled = std::make_unique<test::HostilePeerRange>(test::HostileMode::AcceptAndStall);
    if (stalled->firstPort() == 0) {
        std::printf("no free run of eleven ports\n");
        return 1;
    }
    common::setLogger(silent);
    auto shared = steamvr::createDriverApi("127.0.0.1", stalled->firstPort(), stalled->lastPort());
    // A frame's read of the connection state, a millisecond apart, for about two seconds.
    const auto sampleIsConnected = [&shared] {
        std::vector<double> samples;
        for (int sample = 0; sample < 2000; ++sample) {
            samples.push_back(microsecondsOf([&shared] { shared->isConnected(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return summarise(samples);
    };
    const Figures idle = sampleIsConnected();
    std::atomic<bool> probing{true};
    std::thread prober([&] {
        while (probing) shared->connect();
    });
    stalled->front().waitForConnections(1, std::chrono::seconds(5));
    const Figures busy = sampleIsConnected();
    probing = false;
    prober.join();
    common::setLogger(logger);
    std::printf("(c) isConnected, 2000 calls 1 ms apart\n"
                "  no probe running:            median %.2f us, max %.1f us\n"
                "  eleven stalled ports probed: median %.2f us, max %.1f us\n"
                "  ratio of the maxima: %.2f (goal: at most 2)\n",
                idle.medianMicroseconds, idle.maximumMicroseconds, busy.medianMicroseconds,
                busy.maximumMicroseconds, busy.maximumMicroseconds / idle.maximumMicroseconds);

    stalled.reset();
    common::setLogger(silent);
    UiThread ui;
    if (!ui.started()) {
        common::setLogger(logger);
        std::printf("(d) no window could be made for the UI thread: nothing measured\n");
        return 1;
    }
    const bool measured =
        reportStallRoundTrip("stalled", test::HostileMode::AcceptAndStall, ui) &&
        reportStallRoundTrip("trickling", test::HostileMode::Trickle, ui);
    common::setLogger(logger);
    return measured ? 0 : 1;
}
