#include "client/quorin_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "steamvr/driver_api.h"
#include "tests/support/fake_driver.h"
#include "tests/support/log_capture.h"

using namespace quorin::apps;
using namespace std::chrono_literals;
using quorin::common::LogLevel;

namespace {

// Only the first shutdown in a process acts, so the whole story runs in one test.
TEST(AppShutdownTest, EndsTheBackgroundWorkOnceAndLeavesNothingToLog) {
    quorin::test::FakeDriver driver;
    ASSERT_GT(driver.startOnFreePort(), 0);

    auto application = std::make_unique<QuorinApp>();
    ASSERT_TRUE(application->initialize());
    ASSERT_TRUE(application->configManager && application->driverClient && application->vrInput &&
                application->manifestRegistrar);
    EXPECT_EQ(application->detectionTimeMs, application->configManager->config().detection.minDurationMs);
    EXPECT_FALSE(application->driverClient->isConnected()) << "initialize connects nothing";
    EXPECT_FALSE(application->vrInput->isInitialized()) << "nor starts the VR runtime";

    // A connected client on the fake driver's port, so that shutdown has a connection to end.
    application->driverClient = quorin::steamvr::createDriverApi("127.0.0.1", driver.port(), driver.port());
    for (int attempt = 0; attempt < 20 && !application->driverClient->isConnected(); ++attempt) {
        application->driverClient->connect();
    }
    ASSERT_TRUE(application->driverClient->isConnected());

    // No VR runtime in this process: after about 3 s of looking for one the manifest thread
    // sits in its 30 s pause.
    std::this_thread::sleep_for(3300ms);

    quorin::test::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    application->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_TRUE(log.contains(LogLevel::INFO, "Disconnecting from Quorin driver"));
    EXPECT_FALSE(application->running);
    EXPECT_FALSE(application->manifestThread.joinable());
    EXPECT_EQ(application->nid.cbSize, 0u);
    EXPECT_FALSE(application->driverClient || application->vrInput || application->configManager ||
                 application->manifestRegistrar)
        << "the components end with shutdown, not with the object at exit";

    application->nid.cbSize = sizeof(NOTIFYICONDATAW);
    quorin::test::LogCapture everything(LogLevel::TRACE);
    application->shutdown();
    EXPECT_EQ(application->nid.cbSize, sizeof(NOTIFYICONDATAW)) << "a second shutdown does not even delete the icon";
    application->nid.cbSize = 0;

    application.reset();
    EXPECT_TRUE(everything.messages().empty()) << "nothing logs once shut down";
}

}  // namespace
