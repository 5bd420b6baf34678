#include "client/quorin_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "steamvr/driver_api.h"
#include "steamvr/vr_input.h"
#include "tests/support/fake_driver.h"
#include "tests/support/log_capture.h"
#include "tests/support/stand_in_runtime.h"

using namespace quorin::apps;
using namespace std::chrono_literals;
using quorin::common::LogLevel;
using quorin::test::StandInRuntime;
using quorin::test::StandInRuntimeScript;
using quorin::steamvr::ConnectResult;
using quorin::steamvr::createDriverApi;

namespace {

// A window that only receives messages, for what the VR callback posts.
class MessageWindow {
public:
    MessageWindow() : hwnd(CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr)) {}
    ~MessageWindow() { DestroyWindow(hwnd); }
    bool received(UINT message) {
        MSG msg;
        return PeekMessageW(&msg, hwnd, message, message, PM_REMOVE) != 0;
    }
    HWND hwnd;
};

TEST(AppVrTest, QuitFromSteamVrStopsTheLoopAndRegistrationHappensOnce) {
    StandInRuntimeScript script;
    script.events = {700};
    StandInRuntime runtime(script);
    MessageWindow window;
    ASSERT_NE(window.hwnd, nullptr);

    QuorinApp application;
    ASSERT_TRUE(application.initialize());
    application.hwnd = window.hwnd;

    ASSERT_TRUE(application.vrInput->initialize());
    EXPECT_TRUE(application.running) << "the start-up event is ignored";
    EXPECT_FALSE(window.received(WM_VR_QUIT));

    application.vrInput->pollEvents();
    EXPECT_FALSE(application.running);
    EXPECT_TRUE(window.received(WM_VR_QUIT));

    // The manifest thread sees the runtime within its 100 ms steps and stops after an Ok.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (runtime.count("IsApplicationInstalled") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(runtime.count("IsApplicationInstalled"), 1);
    application.vrInput->shutdown();
    ASSERT_TRUE(application.vrInput->initialize());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(runtime.count("IsApplicationInstalled"), 1) << "never registered twice";

    application.manifestThreadStop = true;
    application.manifestThread.join();
    application.vrInput->shutdown();
}

class AppTaskTest : public ::testing::Test {
protected:
    void TearDown() override {
        app.connectThreadStop = false;
        if (app.vrInput) app.vrInput->shutdown();
        app.vrInput.reset();
        app.driverClient.reset();
    }
};

TEST_F(AppTaskTest, ConnectResultsAreNamedInTheirLogLines) {
    quorin::test::FakeDriver driver;
    ASSERT_GT(driver.startOnFreePort(), 0);
    const int port = driver.port();
    struct Case {
        const char* name;
        bool stopDriver;
    };
    driver.setReply("GET", "/health", {404, "{}"});
    for (const Case& c : {Case{"Timeout", false}, Case{"NotFound", true}}) {
        SCOPED_TRACE(c.name);
        if (c.stopDriver) driver.stop();
        app.driverClient = createDriverApi("127.0.0.1", port, port);
        quorin::test::LogCapture log(LogLevel::DEBUG);
        connectTask();
        reconnectDriverTask();
        EXPECT_TRUE(log.contains(LogLevel::WARN, std::string("driverClient->connect() returned non-Connected: ") + c.name));
        EXPECT_TRUE(log.contains(LogLevel::DEBUG, std::string("reconnect: connect() returned non-Connected (") + c.name + ")"));
    }
}

TEST_F(AppTaskTest, StartupTasksDoNothingOnceStopped) {
    StandInRuntime runtime;
    app.driverClient = createDriverApi("127.0.0.1", 1, 1);
    app.vrInput = quorin::steamvr::createVRInput();
    app.connectThreadStop = true;
    quorin::test::LogCapture log(LogLevel::DEBUG);
    connectTask();
    vrInitTask();
    EXPECT_TRUE(log.messages().empty());
    EXPECT_FALSE(app.vrInput->isInitialized());
    EXPECT_EQ(runtime.count("Init"), 0);
}

TEST_F(AppTaskTest, StartupThreadConnectsThenStartsVrAndReinitialises) {
    StandInRuntime runtime;
    quorin::test::FakeDriver driver;
    ASSERT_GT(driver.startOnFreePort(), 0);
    // A fresh server under Wine may answer the first probe slowly.
    auto warm = createDriverApi("127.0.0.1", driver.port(), driver.port());
    for (int attempt = 0; attempt < 20 && warm->connect() != ConnectResult::Connected; ++attempt) {
    }
    app.driverClient = createDriverApi("127.0.0.1", driver.port(), driver.port());
    app.vrInput = quorin::steamvr::createVRInput();

    std::packaged_task<void()> connect(&quorin::apps::connectTask);
    std::packaged_task<void()> vrInit(&quorin::apps::vrInitTask);
    std::future<void> connected = connect.get_future();
    std::future<void> vrStarted = vrInit.get_future();
    std::thread startup(runStartupTasks, std::move(connect), std::move(vrInit));
    startup.join();
    EXPECT_EQ(connected.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(vrStarted.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(app.driverClient->isConnected());
    EXPECT_TRUE(app.vrInput->isInitialized());

    app.vrInput->shutdown();
    std::async(std::launch::async, reinitVrTask).wait();
    EXPECT_TRUE(app.vrInput->isInitialized());
    EXPECT_EQ(runtime.count("Init"), 2);
}

}  // namespace
