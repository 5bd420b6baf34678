// Costs of the driver client against raw cpp-httplib requests with the same timeouts:
// (a) a whole probe of eleven ports where nothing listens, (b) one GET /state on a local server;
// and (c) what the UI thread's isConnected costs while another thread probes eleven ports that
// accept and never answer, against the same call with no probe running.
// Run by hand: wine build/mingw/bench/driver_bench.exe 2>/dev/null

#include "logging/logger.h"
#include "steamvr/driver_api.h"
#include "tests/support/fake_driver.h"
#include "tests/support/hostile_peer.h"
#include "tests/support/ports.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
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

void report(const char* what, const Figures& ours, const Figures& raw) {
    std::printf("%s\n  driver client: median %.0f us, mean %.0f us\n"
                "  raw httplib:   median %.0f us, mean %.0f us\n  ratio (median): %.3f\n",
                what, ours.medianMicroseconds, ours.meanMicroseconds, raw.medianMicroseconds,
                raw.meanMicroseconds, ours.medianMicroseconds / raw.medianMicroseconds);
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
    const auto rawProbe = [first] {
        for (int port = first; port <= first + 10; ++port) {
            httplib::Client client("127.0.0.1", port);
            client.set_connection_timeout(0, 100000);
            client.set_read_timeout(0, 100000);
            client.Get("/health");
        }
    };
    const auto logger = common::getLogger();
    const auto silent = std::make_shared<SilentLogger>();
    std::vector<double> probeOurs;
    std::vector<double> probeSilent;
    std::vector<double> probeRaw;
    // One sample of each in turn, so that load from elsewhere on the machine hits all three.
    for (int round = 0; round < 30; ++round) {
        probeOurs.push_back(microsecondsOf(connectOnce));
        common::setLogger(silent);
        probeSilent.push_back(microsecondsOf(connectOnce));
        common::setLogger(logger);
        probeRaw.push_back(microsecondsOf(rawProbe));
    }
    report("(a) connect, nothing listening on eleven ports", summarise(probeOurs),
           summarise(probeRaw));
    report("(a') the same with the log lines dropped", summarise(probeSilent), summarise(probeRaw));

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

    const int stalledFirst = test::findFreePortRun(11);
    if (stalledFirst == 0) {
        std::printf("no free run of eleven ports\n");
        return 1;
    }
    std::vector<std::unique_ptr<test::HostilePeer>> stalled;
    for (int stalledPort = stalledFirst; stalledPort < stalledFirst + 11; ++stalledPort) {
        stalled.push_back(std::make_unique<test::HostilePeer>());
        if (!stalled.back()->start(stalledPort)) {
            std::printf("cannot listen on port %d\n", stalledPort);
            return 1;
        }
        stalled.back()->setMode(test::HostileMode::AcceptAndStall);
    }
    common::setLogger(silent);
    auto shared = steamvr::createDriverApi("127.0.0.1", stalledFirst, stalledFirst + 10);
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
    stalled.front()->waitForConnections(1, std::chrono::seconds(5));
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
    return 0;
}
