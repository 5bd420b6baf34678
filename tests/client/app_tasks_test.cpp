/*
 * Tests the client's background tasks: the VR event handling that ends the loop on quit, the
 * passes of manifest registration, and the start-up tasks that connect to the driver and start VR
 * input. StandInRuntime plays the VR runtime and counts calls by name, and FakeDriver answers the
 * driver client over HTTP. ApplicationsSurface scripts the applications interface that
 * runManifestRegistrationPasses drives through a registrar; the wait and pause steps are passed in
 * as lambdas, so the passes run without real delays. The task functions act on the shared `app`
 * object, which AppTaskTest resets after each test.
 */
#include "client/quorin_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "steamvr/driver_api.h"
#include "steamvr/manifest_registrar.h"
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
    // HWND_MESSAGE as the parent makes a message-only window, so nothing is shown.
    MessageWindow() : hwnd(CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr)) {}
    ~MessageWindow() { DestroyWindow(hwnd); }
    bool received(UINT message) {
        MSG msg;
        // PM_REMOVE takes the message off the queue, so a later check sees only a new post.
        return PeekMessageW(&msg, hwnd, message, message, PM_REMOVE) != 0;
    }
    HWND hwnd;
};

TEST(AppVrTest, QuitFromSteamVrStopsTheLoopAndRegistrationHappensOnce) {
    StandInRuntimeScript script;
    // The runtime's one scripted event. initialize must not act on it, and pollEvents must.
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

    // Handling the event clears running and posts WM_VR_QUIT to the application's window.
    application.vrInput->pollEvents();
    EXPECT_FALSE(application.running);
    EXPECT_TRUE(window.received(WM_VR_QUIT));

    // The manifest thread sees the runtime within its 100 ms steps and stops after an Ok.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits up to 10 s for the registration thread to reach the runtime.
    while (runtime.count("IsApplicationInstalled") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(runtime.count("IsApplicationInstalled"), 1);
    // Stopping and restarting VR input, then waiting 300 ms, gives the thread the chance to
    // register again. The count staying at 1 shows that it does not.
    application.vrInput->shutdown();
    ASSERT_TRUE(application.vrInput->initialize());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(runtime.count("IsApplicationInstalled"), 1) << "never registered twice";

    // The thread is stopped and joined before VR input is shut down for the last time.
    application.manifestThreadStop = true;
    application.manifestThread.join();
    application.vrInput->shutdown();
}

// SteamVR's applications interface as the registration loop meets it: the manifest counts as
// installed once added (after `refusedPolls` more polls), and auto-launch answers from a script.
class ApplicationsSurface : public quorin::steamvr::IVRApplicationsSurface {
public:
    bool installed = false;
    // Once the manifest is installed, IsApplicationInstalled answers false this many more times.
    int refusedPolls = 0;
    // The n-th call gets the n-th answer, later calls the last one.
    std::vector<int> autoLaunchAnswers = {0};
    // Counts every SetApplicationAutoLaunch call, and also picks the next answer.
    int autoLaunchCalls = 0;

    vr::EVRApplicationError AddApplicationManifest(const char*, bool) override {
        installed = true;
        return vr::VRApplicationError_None;
    }
    bool IsApplicationInstalled(const char*) override {
        if (installed && refusedPolls > 0) {
            --refusedPolls;
            return false;
        }
        return installed;
    }
    vr::EVRApplicationError SetApplicationAutoLaunch(const char*, bool) override {
        // With answers {105, 0}, call 0 gets 105, call 1 gets 0, and call 5 gets index min(5, 1) =
        // 1, so 0 again.
        const std::size_t answer = std::min<std::size_t>(autoLaunchCalls++, autoLaunchAnswers.size() - 1);
        return static_cast<vr::EVRApplicationError>(autoLaunchAnswers[answer]);
    }
    vr::EVRApplicationError RemoveApplicationManifest(const char*) override { return vr::VRApplicationError_None; }
    const char* GetApplicationsErrorNameFromEnum(vr::EVRApplicationError error) override {
        return quorin::steamvr::vrApplicationErrorName(error);
    }
};

// A pass that failed on auto-launch or on the install poll leaves the manifest installed; the next
// pass registers in full, so that auto-launch is still turned on. A run whose manifest is installed
// already (a later run) leaves auto-launch as the user set it.
TEST(ManifestRegistrationPasses, AFailedAutoLaunchIsAskedForAgainUntilItIsOn) {
    const std::string polling = "polling for manifest install";
    const std::string ready = "manifest ready after 100ms";
    const std::string refused = "SetApplicationAutoLaunch: VRApplicationError_IPCFailed";
    const std::string registered = "manifest registered + auto-launch enabled: veskar.quorin";
    const std::string retried = "manifest registration retried after a failed pass: auto-launch is on";
    const struct {
        const char* name;
        bool installedAtStart;
        int refusedPolls;
        std::vector<int> autoLaunchAnswers;
        int passesNotReady;
        int autoLaunchCalls;
        int pauses;
        std::vector<std::string> log;
    } cases[] = {
        {"auto-launch refused once with IPC failed", false, 0, {105, 0}, 0, 2, 1,
         {polling, ready, refused, polling, ready, registered, retried}},
        {"auto-launch refused twice", false, 0, {105, 105, 0}, 0, 3, 2,
         {polling, ready, refused, polling, ready, refused,
          "manifest registration retried after a failed pass and failed again (AutoLaunchFailed); trying again later",
          polling, ready, registered, retried}},
        {"install poll timed out once", false, 20, {0}, 0, 1, 1,
         {polling, "timeout after 2000ms", polling, ready, registered, retried}},
        {"first pass ends Ok", false, 0, {0}, 0, 1, 0, {polling, ready, registered}},
        {"runtime not ready at first", false, 0, {0}, 1, 1, 1, {polling, ready, registered}},
        {"installed already by an earlier run", true, 0, {105}, 0, 0, 0, {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ApplicationsSurface surface;
        surface.installed = testCase.installedAtStart;
        surface.refusedPolls = testCase.refusedPolls;
        surface.autoLaunchAnswers = testCase.autoLaunchAnswers;
        auto registrar =
            quorin::steamvr::createManifestRegistrar(&surface, "veskar.quorin", L"C:\\Quorin\\app.vrmanifest");
        quorin::test::LogCapture log;
        int waits = 0;
        int pauses = 0;
        bool stopped = false;
        // The wait lambda answers NotReady for the first passesNotReady calls and Ready after
        // that. A NotReady pass adds a pause but no log lines of its own, as the expected logs
        // show.
        runManifestRegistrationPasses(
            *registrar,
            [&] { return waits++ < testCase.passesNotReady ? RuntimeWait::NotReady : RuntimeWait::Ready; },
            [&] {
                // Bounds a loop that would go on for good; every case ends before it.
                stopped = ++pauses > 5;
                return !stopped;
            });
        // stopped would only be true if the bound of five pauses had cut the loop short.
        EXPECT_FALSE(stopped) << "the loop ends by itself after an Ok";
        EXPECT_EQ(surface.autoLaunchCalls, testCase.autoLaunchCalls);
        EXPECT_EQ(pauses, testCase.pauses);
        EXPECT_EQ(log.messages(), testCase.log);
    }
}

TEST(ManifestRegistrationPasses, AStopDuringTheWaitEndsTheLoopWithoutRegistering) {
    ApplicationsSurface surface;
    auto registrar = quorin::steamvr::createManifestRegistrar(&surface, "veskar.quorin", L"C:\\Quorin\\app.vrmanifest");
    int pauses = 0;
    runManifestRegistrationPasses(
        *registrar, [] { return RuntimeWait::Stopped; }, [&] { return ++pauses < 5; });
    EXPECT_FALSE(surface.installed);
    EXPECT_EQ(pauses, 0);
}

class AppTaskTest : public ::testing::Test {
protected:
    void TearDown() override {
        // A test that sets the stop flag would otherwise stop the tasks of every later test.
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
    // In the first case the driver answers 404 on /health; in the second it has been stopped. Both
    // log lines must carry the connect result's name.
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
    // Setting the stop flag before the tasks run makes both of them return without logging
    // anything or calling Init. Port 1 is never contacted.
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
    // The loop has an empty body; it retries the warm-up connect up to 20 times.
    for (int attempt = 0; attempt < 20 && warm->connect() != ConnectResult::Connected; ++attempt) {
    }
    app.driverClient = createDriverApi("127.0.0.1", driver.port(), driver.port());
    app.vrInput = quorin::steamvr::createVRInput();

    // packaged_task is used so that the futures can show each task ran to its end.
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
    // reinitVrTask, run on another thread after shutdown, starts VR input again, which is why Init
    // is counted twice.
    std::async(std::launch::async, reinitVrTask).wait();
    EXPECT_TRUE(app.vrInput->isInitialized());
    EXPECT_EQ(runtime.count("Init"), 2);
}

}  // namespace
