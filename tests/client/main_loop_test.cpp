#include "client/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "client/quorin_app.h"
#include "steamvr/driver_api.h"
#include "steamvr/vr_input.h"
#include "tests/support/fake_driver.h"

using namespace quorin::apps;
using quorin::steamvr::VREvent;

namespace {

// A VR input that is up or down as the test says, and does nothing else.
class SwitchedVrInput : public quorin::steamvr::IVRInput {
public:
    explicit SwitchedVrInput(bool initialized) : initialized(initialized) {}
    bool initialize() override { return initialized; }
    void shutdown() override {}
    bool isInitialized() const override { return initialized; }
    bool isRuntimeAvailable() const override { return initialized; }
    void pollEvents() override {}
    void setEventCallback(std::function<void(const VREvent&)>) override {}
    std::string getRuntimeName() const override { return "switched"; }
    std::string getLastError() const override { return ""; }

private:
    bool initialized;
};

// The reconnect check with both components down and tasks that only count their starts. Each
// iteration waits for the tasks it started, so that the next due check may start others.
class ReconnectCheckTest : public ::testing::Test {
protected:
    ReconnectCheckTest() {
        frameCounter = 0;
        // Never connected: isConnected() answers false without a request.
        application.driverClient = quorin::steamvr::createDriverApi("127.0.0.1", 27015, 27025);
        application.vrInput = std::make_unique<SwitchedVrInput>(false);
    }

    void iterate(int iterations) {
        for (int i = 0; i < iterations; ++i) {
            startReconnectsWhenDue(application, reconnectDriver, reinitVr);
            for (std::future<void>* future : {&application.driverConnectFuture, &application.vrInitFuture}) {
                if (future->valid()) future->wait();
            }
        }
    }

    QuorinApp application;
    std::atomic<int> driverStarts{0};
    std::atomic<int> vrStarts{0};
    std::function<void()> reconnectDriver = [this] { ++driverStarts; };
    std::function<void()> reinitVr = [this] { ++vrStarts; };
};

TEST_F(ReconnectCheckTest, EveryFortyIterationsShownAndEveryHundredHidden) {
    const struct {
        const char* name;
        bool hidden;
        int every;
    } cases[] = {{"shown", false, 40}, {"hidden", true, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frameCounter = 0;
        driverStarts = 0;
        vrStarts = 0;
        application.hiddenToTray = c.hidden;
        iterate(c.every - 1);
        EXPECT_EQ(driverStarts, 0);
        EXPECT_EQ(vrStarts, 0);
        iterate(1);
        EXPECT_EQ(driverStarts, 1);
        EXPECT_EQ(vrStarts, 1);
        EXPECT_EQ(frameCounter, 0);
        iterate(c.every - 1);
        EXPECT_EQ(driverStarts, 1) << "the count starts over after a check";
        iterate(1);
        EXPECT_EQ(driverStarts, 2);
        EXPECT_EQ(vrStarts, 2);
    }
}

TEST_F(ReconnectCheckTest, ShowingTheWindowPastFortyHiddenIterationsChecksAtTheNextOne) {
    application.hiddenToTray = true;
    iterate(60);
    EXPECT_EQ(driverStarts, 0);
    application.hiddenToTray = false;
    iterate(1);
    EXPECT_EQ(driverStarts, 1);
    EXPECT_EQ(vrStarts, 1);

    // The other way round, hiding the window at 30 shown iterations waits for the hundredth.
    iterate(30);
    application.hiddenToTray = true;
    iterate(69);
    EXPECT_EQ(driverStarts, 1);
    iterate(1);
    EXPECT_EQ(driverStarts, 2);
}

TEST_F(ReconnectCheckTest, APendingTaskIsNeverReplaced) {
    // Futures whose tasks have not ended: a replacement would start a counted task instead.
    std::promise<void> driverTask;
    std::promise<void> vrTask;
    application.driverConnectFuture = driverTask.get_future();
    application.vrInitFuture = vrTask.get_future();
    for (int check = 0; check < 5; ++check) {
        for (int i = 0; i < 40; ++i) startReconnectsWhenDue(application, reconnectDriver, reinitVr);
    }
    // Waiting on what the futures now hold also waits for any task that replaced them.
    driverTask.set_value();
    vrTask.set_value();
    application.driverConnectFuture.wait();
    application.vrInitFuture.wait();
    EXPECT_EQ(driverStarts, 0);
    EXPECT_EQ(vrStarts, 0);

    // Once ended, the next due check starts a new task of each kind.
    iterate(40);
    EXPECT_EQ(driverStarts, 1);
    EXPECT_EQ(vrStarts, 1);
}

TEST_F(ReconnectCheckTest, ComponentsThatAreUpOrMissingAreLeftAlone) {
    quorin::test::FakeDriver driver;
    const int port = driver.startOnFreePort();
    ASSERT_GT(port, 0);
    application.driverClient = quorin::steamvr::createDriverApi("127.0.0.1", port, port);
    // Under Wine the first answer of a fresh server can miss the probe's timeout.
    for (int attempt = 0; attempt < 20 && !application.driverClient->isConnected(); ++attempt) {
        application.driverClient->connect();
    }
    ASSERT_TRUE(application.driverClient->isConnected());
    application.vrInput = std::make_unique<SwitchedVrInput>(true);
    iterate(80);
    EXPECT_EQ(driverStarts, 0);
    EXPECT_EQ(vrStarts, 0);

    application.driverClient.reset();
    application.vrInput.reset();
    iterate(80);
    EXPECT_EQ(driverStarts, 0);
    EXPECT_EQ(vrStarts, 0);
    EXPECT_FALSE(application.driverConnectFuture.valid());
    EXPECT_FALSE(application.vrInitFuture.valid());
}

// A window whose procedure counts what it is sent.
LRESULT CALLBACK countingWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP) {
        ++*reinterpret_cast<int*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST(DrainMessagesTest, MessagesQueuedBehindAQuitAreStillDispatched) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = countingWndProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"QuorinDrainTest";
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  windowClass.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    int dispatched = 0;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&dispatched));

    QuorinApp application;
    PostMessageW(window, WM_APP, 0, 0);
    PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 0, 0);
    PostMessageW(window, WM_APP, 0, 0);
    MSG msg{};
    drainMessages(application, msg);
    EXPECT_FALSE(application.running);
    EXPECT_EQ(dispatched, 2);

    application.running = true;
    drainMessages(application, msg);
    EXPECT_TRUE(application.running) << "an empty queue changes nothing";

    DestroyWindow(window);
    UnregisterClassW(windowClass.lpszClassName, windowClass.hInstance);
}

}  // namespace
