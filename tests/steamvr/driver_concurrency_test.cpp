#include "tests/steamvr/driver_client_fixture.h"
#include "tests/support/log_capture.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace quorin;
using namespace quorin::steamvr;

namespace {

using DriverConcurrency = test::ConnectedDriverClient;

// Six threads, eight calls each, of which 32 need an answer from the driver.
int callFromSixThreads(IDriverApi& api) {
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int worker = 0; worker < 6; ++worker) {
        threads.emplace_back([&api, worker, &answered] {
            for (int round = 0; round < 8; ++round) {
                switch ((worker + round) % 6) {
                case 0:
                    api.disconnect();
                    break;
                case 1:
                    if (api.connect() == ConnectResult::Connected) ++answered;
                    break;
                case 2:
                    if (api.getState()) ++answered;
                    break;
                case 3:
                    if (api.putSettings(core::Config{}).status == CommandStatus::Ok) ++answered;
                    break;
                case 4:
                    if (api.getTelemetryLevel()) ++answered;
                    break;
                default:
                    api.isConnected();
                    api.getLastError();
                    api.getPort();
                    break;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return answered.load();
}

// The client is shared by the UI thread, the connect thread and reconnect tasks: its calls must
// take turns, or two of them would write the connection state at once.
TEST_F(DriverConcurrency, CallsFromManyThreadsTakeTurns) {
    test::FakeReply slow;
    slow.delay = std::chrono::milliseconds(5);
    for (const char* path : {"/state", "/telemetry/level"}) {
        driver.setReply("GET", path, slow);
    }

    // The disconnects make the other calls probe again, and a probe that a loaded machine let
    // run past its 100 ms says nothing about taking turns: such a round is run again, on a fresh
    // client, and the first round without one is judged.
    const std::string missedProbe = "Driver responded slowly (timeout) on at least one port";
    test::LogCapture log;
    bool judged = false;
    for (int round = 0; round < test::kProbeAttempts && !judged; ++round) {
        if (round > 0) {
            test::pauseBeforeAttempt(round);
            api = test::connectedClient(port, port);
            ASSERT_TRUE(api->isConnected());
        }
        log.clear();
        driver.clearRequests();
        const int answered = callFromSixThreads(*api);
        EXPECT_EQ(driver.mostConcurrentRequests(), 1);
        if (log.contains(common::LogLevel::WARN, missedProbe)) continue;
        judged = true;
        EXPECT_EQ(answered, 32) << api->getLastError();
        EXPECT_EQ(api->getLastError(), "");
        EXPECT_TRUE(test::reconnect(*api));
        EXPECT_EQ(api->getPort(), port);
    }
    EXPECT_TRUE(judged) << "every round had a probe run past its time";
}

}  // namespace
