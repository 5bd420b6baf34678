#include "tests/steamvr/driver_client_fixture.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace quorin;
using namespace quorin::steamvr;

namespace {

using DriverConcurrency = test::ConnectedDriverClient;

// The client is shared by the UI thread, the connect thread and reconnect tasks: its calls must
// take turns, or two of them would write the connection state at once.
TEST_F(DriverConcurrency, CallsFromManyThreadsTakeTurns) {
    test::FakeReply slow;
    slow.delay = std::chrono::milliseconds(5);
    for (const char* path : {"/state", "/telemetry/level"}) {
        driver.setReply("GET", path, slow);
    }

    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int worker = 0; worker < 6; ++worker) {
        threads.emplace_back([this, worker, &answered] {
            for (int round = 0; round < 8; ++round) {
                switch ((worker + round) % 6) {
                case 0:
                    api->disconnect();
                    break;
                case 1:
                    if (api->connect() == ConnectResult::Connected) ++answered;
                    break;
                case 2:
                    if (api->getState()) ++answered;
                    break;
                case 3:
                    if (api->putSettings(core::Config{}).status == CommandStatus::Ok) ++answered;
                    break;
                case 4:
                    if (api->getTelemetryLevel()) ++answered;
                    break;
                default:
                    api->isConnected();
                    api->getLastError();
                    api->getPort();
                    break;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(driver.mostConcurrentRequests(), 1);
    EXPECT_EQ(answered.load(), 32) << api->getLastError();
    EXPECT_EQ(api->getLastError(), "");
    EXPECT_EQ(api->connect(), ConnectResult::Connected);
    EXPECT_EQ(api->getPort(), port);
}

}  // namespace
