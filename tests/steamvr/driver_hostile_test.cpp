// The driver link against peers that frame or pace their answers as no driver would: every
// exchange must end with its route's no-answer outcome, within its two timeouts.

#include "steamvr/driver_api.h"
#include "tests/steamvr/driver_client_fixture.h"
#include "tests/support/hostile_peer.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace quorin;
using namespace quorin::steamvr;
using namespace std::chrono_literals;
using quorin::test::HostileMode;
using quorin::test::HostilePeer;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kSlow = "Driver responded slowly (timeout) on at least one port";

// What a loaded machine may add to a deadline; still far below what a peer could hold a
// request for without one (the trickled answer alone takes more than ten seconds).
constexpr auto kMargin = 200ms;
// How early a timed wait may end by the clock's rounding.
constexpr auto kEarly = 10ms;

Clock::duration timed(const std::function<void()>& work) {
    const auto started = Clock::now();
    work();
    return Clock::now() - started;
}

std::string inMilliseconds(Clock::duration elapsed) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) +
           " ms";
}

// A loaded machine only ever adds time, so of up to three runs of `attempt`, which checks its
// outcome and returns how long its exchange took, the quickest must end within `bound`.
void expectQuickestWithin(Clock::duration bound, const std::function<Clock::duration()>& attempt) {
    Clock::duration quickest = Clock::duration::max();
    for (int tries = 0; tries < 3 && quickest >= bound; ++tries) {
        quickest = std::min(quickest, attempt());
    }
    EXPECT_LT(quickest, bound) << inMilliseconds(quickest);
}

struct Hostility {
    const char* name;
    HostileMode mode;
};

const Hostility kHostileModes[] = {
    {"over-long status line", HostileMode::LongStatusLine},
    {"answer trickled byte by byte", HostileMode::Trickle},
    {"endless header lines", HostileMode::EndlessHeaders},
    {"endless one-byte chunks", HostileMode::EndlessChunks},
    {"endless 100 Continue answers", HostileMode::EndlessContinues},
    {"accepts and closes", HostileMode::AcceptAndClose},
    {"accepts and never answers", HostileMode::AcceptAndStall},
    {"accepts and never reads", HostileMode::AcceptAndNeverRead},
};

class DriverHostilePeer : public ::testing::Test {
protected:
    void SetUp() override {
        port = peer.startOnFreePort();
        ASSERT_GT(port, 0);
    }

    std::unique_ptr<IDriverApi> freshClient() { return createDriverApi("127.0.0.1", port, port); }

    // A client that connected while the peer still answered well, for the peer's next mode.
    std::unique_ptr<IDriverApi> connectedClient() {
        peer.setMode(HostileMode::WellFormed);
        auto api = test::connectedClient(port, port);
        EXPECT_TRUE(api->isConnected());
        return api;
    }

    HostilePeer peer;
    int port = 0;
};

TEST_F(DriverHostilePeer, ProbeOfAHostilePortIsSlowWithinItsTimeouts) {
    test::LogCapture log;
    for (const Hostility& hostility : kHostileModes) {
        SCOPED_TRACE(hostility.name);
        peer.setMode(hostility.mode);
        expectQuickestWithin(100ms + 100ms + kMargin, [&] {
            auto api = freshClient();
            const int before = peer.connectionsAccepted();
            ConnectResult result = ConnectResult::Connected;
            const auto elapsed = timed([&] { result = api->connect(); });
            EXPECT_EQ(result, ConnectResult::Timeout);
            EXPECT_EQ(api->getLastError(), kSlow);
            EXPECT_FALSE(api->isConnected());
            EXPECT_GT(peer.connectionsAccepted(), before) << "the probe never reached the peer";
            return elapsed;
        });
    }
}

TEST_F(DriverHostilePeer, StateQueryGetsNoAnswerWithinItsTimeouts) {
    for (const Hostility& hostility : kHostileModes) {
        SCOPED_TRACE(hostility.name);
        expectQuickestWithin(250ms + 250ms + kMargin, [&] {
            auto api = connectedClient();
            peer.setMode(hostility.mode);
            std::optional<DriverState> state;
            const auto elapsed = timed([&] { state = api->getState(); });
            EXPECT_FALSE(state.has_value());
            EXPECT_EQ(api->getLastError(), "GET /state failed");
            EXPECT_FALSE(api->isConnected()) << "no answer loses the connection";
            EXPECT_EQ(api->getPort(), port);
            return elapsed;
        });
    }
}

// The request body is bounded by the deadline as the answer is: a custom action binding of
// megabytes is far more than a peer that never reads leaves room for. The time is counted from
// the peer's accept, after the client has built the body, which takes a slow machine a while.
TEST_F(DriverHostilePeer, SettingsCommandFailsWithinItsTimeouts) {
    core::Config withLargeBinding;
    withLargeBinding.steamvr.customActionBinding = std::string(8 * 1024 * 1024, 'b');
    const struct {
        const char* name;
        core::Config config;
    } bodies[] = {{"default settings", core::Config{}}, {"8 MiB binding", withLargeBinding}};
    for (const auto& body : bodies) {
        for (const Hostility& hostility : kHostileModes) {
            SCOPED_TRACE(std::string(body.name) + ", " + hostility.name);
            expectQuickestWithin(500ms + 500ms + kMargin, [&] {
                auto api = connectedClient();
                peer.setMode(hostility.mode);
                const PutSettingsResult result = api->putSettings(body.config);
                const auto elapsed = Clock::now() - peer.lastAcceptedAt();
                EXPECT_EQ(result.status, CommandStatus::Failed);
                EXPECT_EQ(api->getLastError(), "PUT /settings: transport error");
                EXPECT_TRUE(api->isConnected()) << "a command never drops the connection";
                return elapsed;
            });
        }
    }
}

// One hostile port before the driver's must not hide the driver from the probe.
TEST_F(DriverHostilePeer, DriverAfterAHostilePortIsStillFound) {
    const int first = test::findFreePortRun(2);
    ASSERT_NE(first, 0);
    for (const Hostility& hostility : kHostileModes) {
        SCOPED_TRACE(hostility.name);
        HostilePeer before;
        ASSERT_TRUE(before.start(first));
        before.setMode(hostility.mode);
        test::FakeDriver driver;
        ASSERT_TRUE(driver.start(first + 1));
        // A loaded machine can make the driver miss its own 100 ms, and only ever adds time: of a
        // few attempts, one must connect, and the quickest that did within the deadlines.
        constexpr auto bound = 100ms + 100ms + kMargin;
        Clock::duration quickest = Clock::duration::max();
        for (int attempt = 0; attempt < test::kProbeAttempts && quickest >= bound; ++attempt) {
            test::pauseBeforeAttempt(attempt);
            auto api = createDriverApi("127.0.0.1", first, first + 1);
            ConnectResult result = ConnectResult::OtherError;
            const auto elapsed = timed([&] { result = api->connect(); });
            if (result == ConnectResult::Connected) {
                EXPECT_EQ(api->getPort(), first + 1);
                quickest = std::min(quickest, elapsed);
            }
        }
        EXPECT_LT(quickest, bound) << (quickest == Clock::duration::max()
                                           ? std::string("never connected")
                                           : inMilliseconds(quickest));
    }
}

// A body announced as over the limit is refused by its head alone, before any of it arrives, so
// the answer goes by its status whether the body would come fast, slowly or never.
TEST_F(DriverHostilePeer, AnAnswerAnnouncingTooLongABodyGoesByItsStatusAtOnce) {
    peer.setMode(HostileMode::AnnouncedHugeBody);
    EXPECT_TRUE(test::connectedClient(port, port)->isConnected());

    auto api = connectedClient();
    peer.setMode(HostileMode::AnnouncedHugeBody);
    EXPECT_FALSE(api->getDevices());
    EXPECT_TRUE(api->getLastError().starts_with("GET /devices parse: ")) << api->getLastError();
    EXPECT_TRUE(api->isConnected());
    EXPECT_EQ(api->putSettings(core::Config{}).status, CommandStatus::Ok);
    EXPECT_TRUE(api->clearError());
}

// A status line is matched by a matcher that recurses once per character: the cap on a line
// keeps it far from the stack's end, on the connect thread's stack as on any other.
TEST_F(DriverHostilePeer, StatusLinesAreReadUpToTheCapAndRefusedPastIt) {
    struct Case {
        std::size_t statusLineBytes;
        ConnectResult expected;
    };
    const Case cases[] = {
        {4096, ConnectResult::Connected},
        {4097, ConnectResult::Timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statusLineBytes);
        peer.setMode(HostileMode::LongStatusLine);
        peer.setStatusLineBytes(c.statusLineBytes);
        auto api = freshClient();
        ConnectResult result = ConnectResult::OtherError;
        std::thread connectThread([&] { result = api->connect(); });
        connectThread.join();
        // A Timeout is a miss of the 100 ms probe for a line that must be read: try again.
        for (int attempt = 1; attempt < test::kProbeAttempts &&
                              c.expected == ConnectResult::Connected &&
                              result != ConnectResult::Connected;
             ++attempt) {
            test::pauseBeforeAttempt(attempt);
            result = api->connect();
        }
        EXPECT_EQ(result, c.expected);
    }
}

// Each route's own timeouts, told apart by what they bound: a peer that never answers is given
// up on after the read timeout, one that trickles its answer after both timeouts.
struct Route {
    const char* name;
    std::chrono::milliseconds connectTimeout;
    std::chrono::milliseconds readTimeout;
    std::function<void(IDriverApi&)> call;
    bool probe = false;  // runs on a client that is not connected yet
};

const std::vector<Route>& routes() {
    static const std::vector<Route> table = {
        {"connect (probe)", 100ms, 100ms, [](IDriverApi& a) { a.connect(); }, true},
        {"getHealth", 250ms, 250ms, [](IDriverApi& a) { a.getHealth(); }},
        {"getState", 250ms, 250ms, [](IDriverApi& a) { a.getState(); }},
        {"getTelemetryLevel", 250ms, 250ms, [](IDriverApi& a) { a.getTelemetryLevel(); }},
        {"getTrainingProgress", 250ms, 250ms, [](IDriverApi& a) { a.getTrainingProgress(); }},
        {"getSettings", 500ms, 500ms, [](IDriverApi& a) { a.getSettings(); }},
        {"getDevices", 500ms, 500ms, [](IDriverApi& a) { a.getDevices(); }},
        {"getStatus", 2000ms, 2000ms, [](IDriverApi& a) { a.getStatus(); }},
        {"isDetectionActive", 2000ms, 2000ms, [](IDriverApi& a) { a.isDetectionActive(); }},
        {"putSettings", 500ms, 500ms, [](IDriverApi& a) { a.putSettings(core::Config{}); }},
        {"clearError", 250ms, 250ms, [](IDriverApi& a) { a.clearError(); }},
        {"startTraining", 500ms, 500ms, [](IDriverApi& a) { a.startTraining(); }},
        {"finalizeTraining", 500ms, 1000ms,
         [](IDriverApi& a) { a.finalizeTraining(true, std::nullopt, std::nullopt); }},
        {"cancelTraining", 500ms, 500ms, [](IDriverApi& a) { a.cancelTraining(); }},
        {"recomputeThresholds", 500ms, 500ms, [](IDriverApi& a) { a.recomputeThresholds(0.5f); }},
        {"debugTrigger", 250ms, 250ms, [](IDriverApi& a) { a.debugTrigger(); }},
    };
    return table;
}

class DriverRouteTimeouts : public DriverHostilePeer {
protected:
    // A peer that keeps up its pace holds the exchange until `expected`, and nothing ends it
    // later than that plus the margin. A loaded machine only ever adds time, to the client's
    // side and to the peer's, where a pause longer than a read timeout ends the exchange early,
    // as it should: so of up to three attempts, the longest must last `expected` and the quickest
    // end within the margin after it.
    void expectGivenUpAfter(const Route& route, HostileMode mode,
                            std::chrono::milliseconds expected) {
        Clock::duration quickest = Clock::duration::max();
        Clock::duration longest{};
        for (int attempt = 0;
             attempt < 3 && (quickest >= expected + kMargin || longest < expected - kEarly);
             ++attempt) {
            auto api = route.probe ? freshClient() : connectedClient();
            peer.setMode(mode);
            const auto elapsed = timed([&] { route.call(*api); });
            quickest = std::min(quickest, elapsed);
            longest = std::max(longest, elapsed);
        }
        EXPECT_GE(longest, expected - kEarly) << inMilliseconds(longest);
        EXPECT_LT(quickest, expected + kMargin) << inMilliseconds(quickest);
    }
};

TEST_F(DriverRouteTimeouts, PeerThatNeverAnswersIsGivenUpOnAfterTheReadTimeout) {
    for (const Route& route : routes()) {
        SCOPED_TRACE(route.name);
        expectGivenUpAfter(route, HostileMode::AcceptAndStall, route.readTimeout);
    }
}

TEST_F(DriverRouteTimeouts, TrickledAnswerIsGivenUpOnAfterBothTimeouts) {
    for (const Route& route : routes()) {
        SCOPED_TRACE(route.name);
        expectGivenUpAfter(route, HostileMode::Trickle, route.connectTimeout + route.readTimeout);
    }
}

// The UI thread reads the connection state every frame while the connect thread or a reconnect
// task may be probing: the read must not wait for that probe.
TEST(DriverStateReads, AnswerAtOnceWhileAnotherThreadProbesElevenStalledPorts) {
    test::HostilePeerRange stalled(HostileMode::AcceptAndStall);
    ASSERT_NE(stalled.firstPort(), 0);
    auto api = createDriverApi("127.0.0.1", stalled.firstPort(), stalled.lastPort());

    std::atomic<bool> probing{true};
    std::thread prober([&] {
        while (probing) api->connect();
    });
    // From the first accepted probe on, the prober is inside an exchange most of the time.
    ASSERT_TRUE(stalled.front().waitForConnections(1, 5s));

    std::vector<Clock::duration> calls;
    const auto until = Clock::now() + 1500ms;
    while (Clock::now() < until) {
        calls.push_back(timed([&] {
            api->isConnected();
            api->getLastError();
            api->getPort();
        }));
        std::this_thread::sleep_for(1ms);
    }
    probing = false;
    prober.join();

    EXPECT_GT(stalled.back().connectionsAccepted(), 0) << "the probe went over every port";
    ASSERT_GT(calls.size(), 100u);
    std::sort(calls.begin(), calls.end());
    // A call that waited for the probe would last until the probe's end, up to 1.1 s. A loaded
    // machine may still schedule the reading thread out in the middle of a call now and then.
    EXPECT_LT(calls[calls.size() * 99 / 100], 2ms) << inMilliseconds(calls[calls.size() * 99 / 100]);
    EXPECT_LT(calls.back(), 20ms) << inMilliseconds(calls.back());
    EXPECT_FALSE(api->isConnected());
    EXPECT_EQ(api->getLastError(), kSlow);
}

// A call on the UI thread that has to wait for the connect thread's probe takes that probe's
// outcome: probing all eleven ports again would stall the window as long once more, for an
// answer no fresher than the one it waited for. Counted in connections, not in time.
TEST(DriverProbeWhileWaiting, ACallThatWaitedForAnotherThreadsProbeTakesItsOutcome) {
    struct UiCall {
        const char* name;
        std::function<void(IDriverApi&)> call;
        std::string lastError;
    };
    const UiCall uiCalls[] = {
        {"connect", [](IDriverApi& a) { EXPECT_EQ(a.connect(), ConnectResult::Timeout); }, kSlow},
        {"getState", [](IDriverApi& a) { EXPECT_FALSE(a.getState()); }, kSlow},
        {"putSettings",
         [](IDriverApi& a) {
             EXPECT_EQ(a.putSettings(core::Config{}).status, CommandStatus::NotConnected);
         },
         "PUT /settings: not connected"},
    };
    test::HostilePeerRange stalled(HostileMode::AcceptAndStall);
    ASSERT_NE(stalled.firstPort(), 0);
    for (const UiCall& uiCall : uiCalls) {
        SCOPED_TRACE(uiCall.name);
        auto api = createDriverApi("127.0.0.1", stalled.firstPort(), stalled.lastPort());
        const int before = stalled.connectionsAccepted();
        const int firstPortBefore = stalled.front().connectionsAccepted();
        const int lastPortBefore = stalled.back().connectionsAccepted();

        ConnectResult background = ConnectResult::OtherError;
        std::thread connectThread([&] { background = api->connect(); });
        const bool probing = stalled.front().waitForConnections(firstPortBefore + 1, 5s);
        // Every attempt waits out its 100 ms read timeout, so once the probe is at the first
        // port it has more than a second to go: the call below starts while it runs.
        const bool lastPortAhead = stalled.back().connectionsAccepted() == lastPortBefore;
        if (probing && lastPortAhead) uiCall.call(*api);
        connectThread.join();
        ASSERT_TRUE(probing) << "the connect thread's probe never reached the first port";
        ASSERT_TRUE(lastPortAhead) << "the probe reached the last port before the UI call began";
        EXPECT_EQ(background, ConnectResult::Timeout);

        stalled.waitForConnections(before + 11, 5s);
        EXPECT_EQ(stalled.connectionsAccepted() - before, 11) << "one probe of the eleven ports";
        EXPECT_EQ(api->getLastError(), uiCall.lastError);

        // A call that waited for no probe makes one of its own.
        EXPECT_EQ(api->connect(), ConnectResult::Timeout);
        stalled.waitForConnections(before + 22, 5s);
        EXPECT_EQ(stalled.connectionsAccepted() - before, 22);
    }
}

}  // namespace
