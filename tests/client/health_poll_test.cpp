/*
 * Exercises QuorinApp::pollDriverHealth against a FakeDriver HTTP server on a free local port. A
 * call may first probe /health to connect, then sends health, state, level and training-progress
 * requests. Which of these run depends on the last* timestamps and on whether the app is in the
 * foreground, hidden to tray or minimised. The fixture resets the process-wide banners, version
 * flag and last-trigger time before each test. It backdates timestamps to make exactly the wanted
 * requests due, and records each call's requests as "METHOD /path" lists. Retries absorb probes
 * that a loaded machine answers after their 100 ms limit.
 */
#include "client/quorin_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/notices.h"
#include "client/tray.h"
#include "steamvr/driver_api.h"
#include "tests/support/fake_driver.h"
#include "tests/support/log_capture.h"

using namespace quorin::apps;
using namespace std::chrono_literals;
using quorin::common::LogLevel;
using quorin::test::FakeDriver;
using quorin::test::FakeReply;
using Clock = std::chrono::steady_clock;
using Requests = std::vector<std::string>;

namespace {

// Builds a /health reply whose version defaults to 1.6.0, the client version these tests expect,
// so no mismatch notice appears unless a test passes another.
std::string healthBody(bool trainingActive, const std::string& version = "1.6.0") {
    return std::string(R"({"driver_detection_active":true,"driver_training_active":)") +
           (trainingActive ? "true" : "false") + R"(,"driver_audio_enabled":true,"driver_version":")" + version +
           "\"}";
}

// Builds a /training/progress reply with a target of 100. The state decides whether a shown run is
// kept or a driver run adopted.
std::string progressBody(const std::string& state, int collected = 10) {
    return R"({"samples_collected":)" + std::to_string(collected) + R"(,"target":100,"state":")" + state + "\"}";
}

class HealthPollTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = driver.startOnFreePort();
        ASSERT_GT(port, 0);
        // The server is warmed up before the application gets its own client, so the warm-up
        // traffic is discarded. The globals below outlive each test in the process, so they are
        // reset here.
        warmUp();
        application.driverClient = quorin::steamvr::createDriverApi("127.0.0.1", port, port);
        versionChecked = false;
        versionBanner.reset();
        healthBanner.reset();
        lastTriggerSeen = {};
    }

    // Under Wine the first answers of a new server can take longer than the probe's 100 ms, which
    // would make the first probe of a test a Timeout; a throwaway client waits for the server.
    void warmUp() {
        // Retries until connect reports Connected or 20 attempts pass; the loop condition does all
        // the work.
        auto warm = quorin::steamvr::createDriverApi("127.0.0.1", port, port);
        for (int attempt = 0; attempt < 20 && warm->connect() != quorin::steamvr::ConnectResult::Connected; ++attempt) {
        }
        // Drops the warm-up requests so the first poll() lists only the application's own.
        driver.clearRequests();
    }

    // One call, and the requests it made as "METHOD /path".
    std::vector<std::string> poll() {
        // Clearing first makes the returned list hold only this call's requests, in the order the
        // fake driver received them.
        driver.clearRequests();
        application.pollDriverHealth();
        std::vector<std::string> made;
        for (const auto& request : driver.requests()) made.push_back(request.method + " " + request.path);
        return made;
    }

    // A machine busy enough to miss one answer gets a little longer before each further try.
    static void pauseBeforeAttempt(int attempt) { std::this_thread::sleep_for(attempt * 100ms); }

    // The call that connects. A loaded machine can hold the first probe past its 100 ms, which no
    // test here is about: such a call is made again, on a fresh client, as if it were the first.
    Requests connectingPoll() {
        Requests made = poll();
        // Allows up to five retries, pausing 100, 200, 300, 400 and then 500 ms. Each retry uses a
        // new client and zeroed timestamps, so every request kind is due again. Only the last
        // attempt's requests are returned.
        for (int attempt = 1; attempt < 6 && !application.driverClient->isConnected(); ++attempt) {
            pauseBeforeAttempt(attempt);
            application.driverClient = quorin::steamvr::createDriverApi("127.0.0.1", port, port);
            application.lastHealthProbe = application.lastStatePoll = application.lastLevelPoll =
                application.lastTrainingPoll = Clock::time_point{};
            made = poll();
        }
        return made;
    }

    // Makes every request kind look as if it last ran this long ago.
    void lastRanAgo(Clock::duration health, Clock::duration state, Clock::duration level,
                    Clock::duration training = 0ms) {
        // One now is taken so all four timestamps are offset from the same instant. Training
        // defaults to just now.
        const Clock::time_point now = Clock::now();
        application.lastHealthProbe = now - health;
        application.lastStatePoll = now - state;
        application.lastLevelPoll = now - level;
        application.lastTrainingPoll = now - training;
    }

    FakeDriver driver;
    int port = 0;
    // Constructed afresh per test, so its flags and timestamps start from defaults.
    QuorinApp application;
};

TEST_F(HealthPollTest, FirstCallProbesThenReadsHealthStateAndLevel) {
    driver.setReply("GET", "/state",
                    {200, R"({"detection_state":"detecting","last_trigger_at":"2026-01-02T03:04:05Z",)"
                          R"("last_error":"overrun","audio_device_state":"ok"})"});
    driver.setReply("GET", "/telemetry/level", {200, R"({"rms_normalized":0.25,"dbfs":-12.5})"});

    // The probe and the first health request both show as GET /health. State and level follow
    // because every timestamp starts at the epoch.
    EXPECT_EQ(connectingPoll(), (Requests{"GET /health", "GET /health", "GET /state", "GET /telemetry/level"}));
    EXPECT_TRUE(application.driverLoaded);
    EXPECT_TRUE(application.steamvrRunning);
    EXPECT_TRUE(application.driverAudioEnabled);
    EXPECT_FALSE(application.driverTrainingActive);
    EXPECT_FLOAT_EQ(application.inputLevelDb, -12.5f);
    EXPECT_FLOAT_EQ(application.inputLevelNormalized, 0.25f);
    {
        std::lock_guard<std::mutex> lock(application.stateMutex);
        EXPECT_EQ(application.detectionState, "detecting");
        ASSERT_TRUE(application.lastTriggerTime.has_value());
        // The ISO-8601 trigger text must be parsed into a system_clock point; comparing as time_t
        // checks whole seconds.
        EXPECT_EQ(std::chrono::system_clock::to_time_t(*application.lastTriggerTime), 1767323045);
        EXPECT_EQ(application.driverLastError, std::optional<std::string>("overrun"));
        EXPECT_EQ(application.audioStatus, "ok");
    }
    // A last_error from /state becomes a DriverError health banner carrying the driver's text
    // unchanged.
    ASSERT_TRUE(healthBanner.has_value());
    EXPECT_EQ(healthBanner->kind, BannerKind::DriverError);
    EXPECT_EQ(healthBanner->text, "overrun");
    EXPECT_TRUE(versionChecked);
    // The versions match, so the check is marked done and raises no notice.
    EXPECT_FALSE(versionBanner.has_value());
}

TEST_F(HealthPollTest, CadencesInTheForegroundAndInTheBackground) {
    connectingPoll();
    ASSERT_TRUE(application.driverLoaded);
    struct Case {
        const char* name;
        bool hidden;
        Clock::duration health, state, level;
        Requests expected;
    };
    // In the foreground, level runs every 200 ms, state every 500 ms and health every 1 s. Hidden
    // to tray, state and level wait 2 s while health keeps its 1 s. Boundaries count as due: 200
    // ms, 500 ms, 1000 ms and 2000 ms fire, while 900 ms and 1900 ms do not.
    const Case cases[] = {
        {"nothing due right after", false, 0ms, 0ms, 0ms, {}},
        {"level every 200 ms", false, 0ms, 400ms, 200ms, {"GET /telemetry/level"}},
        {"state every 500 ms", false, 0ms, 500ms, 100ms, {"GET /state"}},
        {"health every second, no probe while connected", false, 1000ms, 0ms, 0ms, {"GET /health"}},
        {"health not yet", false, 900ms, 0ms, 0ms, {}},
        {"background holds state and level back", true, 0ms, 1900ms, 1900ms, {}},
        {"background polls every 2 s", true, 0ms, 2000ms, 2000ms, {"GET /state", "GET /telemetry/level"}},
        {"health keeps its pace in the background", true, 1000ms, 0ms, 0ms, {"GET /health"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set per case because the loop reuses one connected application.
        application.hiddenToTray = c.hidden;
        lastRanAgo(c.health, c.state, c.level);
        EXPECT_EQ(poll(), c.expected);
    }
}

TEST_F(HealthPollTest, MinimisedWindowCountsAsBackground) {
    connectingPoll();
    const DWORD style = WS_OVERLAPPEDWINDOW;
    // Message-only windows: the minimised state is the window's style, no display needed.
    HWND minimised = CreateWindowExW(0, L"STATIC", L"", style | WS_MINIMIZE, 0, 0, 100, 100, HWND_MESSAGE, nullptr,
                                     nullptr, nullptr);
    HWND normal =
        CreateWindowExW(0, L"STATIC", L"", style, 0, 0, 100, 100, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(minimised, nullptr);
    ASSERT_NE(normal, nullptr);

    // A minimised window applies the 2 s background interval, so state at 600 ms and level at 300
    // ms are not due yet.
    application.hwnd = minimised;
    lastRanAgo(0ms, 600ms, 300ms);
    EXPECT_EQ(poll(), Requests{});
    // No lastRanAgo here: the empty poll above left the timestamps unchanged. In the foreground,
    // 600 ms and 300 ms are now due.
    application.hwnd = normal;
    EXPECT_EQ(poll(), (Requests{"GET /state", "GET /telemetry/level"}));

    // Cleared before the windows are destroyed so the application does not keep a destroyed
    // handle.
    application.hwnd = nullptr;
    DestroyWindow(minimised);
    DestroyWindow(normal);
}

TEST_F(HealthPollTest, TrayGlyphFollowsEveryCall) {
    // Distinct handles let the test tell which glyph nid.hIcon shows. They are copies so that
    // releaseTrayIcons can destroy them.
    trayIcons.armed = CopyIcon(LoadIconA(nullptr, IDI_APPLICATION));
    trayIcons.triggered = CopyIcon(LoadIconA(nullptr, IDI_WARNING));
    trayIcons.error = CopyIcon(LoadIconA(nullptr, IDI_ERROR));

    driver.setReply("GET", "/state", {200, R"({"detection_state":"triggered"})"});
    connectingPoll();
    EXPECT_EQ(trayIcons.current, static_cast<int>(TrayGlyph::Triggered));
    EXPECT_EQ(application.nid.hIcon, trayIcons.triggered);

    // With the server stopped, the first call's failed health request only drops the connection.
    // The second call, with no connection, shows the error glyph.
    driver.stop();
    lastRanAgo(1000ms, 0ms, 0ms);
    poll();
    EXPECT_EQ(trayIcons.current, static_cast<int>(TrayGlyph::Triggered))
        << "a failed health request only drops the connection";
    lastRanAgo(1000ms, 0ms, 0ms);
    poll();
    EXPECT_EQ(trayIcons.current, static_cast<int>(TrayGlyph::Error));
    EXPECT_EQ(application.nid.hIcon, trayIcons.error);

    // trayIcons is process-wide, so it is released and emptied for the tests that follow.
    releaseTrayIcons(trayIcons);
    trayIcons = TrayIcons{};
}

TEST_F(HealthPollTest, FirstPollOfAnArmedDriverSetsTheArmedIcon) {
    trayIcons = TrayIcons{};
    trayIcons.armed = CopyIcon(LoadIconA(nullptr, IDI_APPLICATION));
    trayIcons.triggered = CopyIcon(LoadIconA(nullptr, IDI_WARNING));
    trayIcons.error = CopyIcon(LoadIconA(nullptr, IDI_ERROR));
    // Cleared so the last check proves the first poll itself swaps in the armed icon.
    application.nid.hIcon = nullptr;
    // Connected beforehand, so that the first poll counts the driver as loaded without a probe
    // that a loaded machine could miss (a missed one would show the error glyph first).
    using quorin::steamvr::ConnectResult;
    for (int attempt = 0; attempt < 20 && application.driverClient->connect() != ConnectResult::Connected; ++attempt) {
    }
    ASSERT_TRUE(application.driverClient->isConnected());

    poll();
    ASSERT_TRUE(application.driverLoaded);
    EXPECT_EQ(trayIcons.current, static_cast<int>(TrayGlyph::Armed));
    EXPECT_EQ(application.nid.hIcon, trayIcons.armed) << "the armed glyph replaces the application icon at once";

    releaseTrayIcons(trayIcons);
    trayIcons = TrayIcons{};
}

TEST_F(HealthPollTest, StartTimesAreStoredEvenWhenRequestsFail) {
    connectingPoll();
    // A 500 on /state must leave detectionState at cooldown while still moving lastStatePoll
    // forward.
    driver.setReply("GET", "/state", {500, "{}"});
    {
        std::lock_guard<std::mutex> lock(application.stateMutex);
        application.detectionState = "cooldown";
    }
    // State at exactly 500 ms is due; everything else ran just now.
    lastRanAgo(0ms, 500ms, 0ms);
    EXPECT_EQ(poll(), (Requests{"GET /state"}));
    // Only the state request's own start time may hold it back; a slow machine must not make the
    // level or the probe due meanwhile.
    application.lastLevelPoll = application.lastHealthProbe = Clock::now();
    EXPECT_EQ(poll(), Requests{}) << "a failed request waits for its interval";
    std::lock_guard<std::mutex> lock(application.stateMutex);
    EXPECT_EQ(application.detectionState, "cooldown") << "a failed request changes nothing";
}

TEST_F(HealthPollTest, NotFoundClearsEveryFlag) {
    application.driverLoaded = true;
    application.steamvrRunning = true;
    application.driverAudioEnabled = true;
    application.driverTrainingActive = true;
    // With the server stopped, the connect is refused and logged as NotFound. All four flags, set
    // true above, must be cleared.
    driver.stop();
    quorin::test::LogCapture log(LogLevel::DEBUG);

    application.pollDriverHealth();
    EXPECT_FALSE(application.driverLoaded);
    EXPECT_FALSE(application.steamvrRunning);
    EXPECT_FALSE(application.driverAudioEnabled);
    EXPECT_FALSE(application.driverTrainingActive);
    EXPECT_TRUE(log.contains(LogLevel::DEBUG, "pollDriverHealth: NotFound (ECONNREFUSED)"));
    ASSERT_TRUE(healthBanner.has_value());
    EXPECT_EQ(healthBanner->kind, BannerKind::SteamVrNotRunning);
}

TEST_F(HealthPollTest, TimeoutBeforeTheDriverWasLoadedKeepsItRed) {
    // A 404 on /health makes the probe a Timeout. Because driverLoaded was never true, the
    // SteamVR-not-running banner appears and the version is not read.
    driver.setReply("GET", "/health", {404, "{}"});
    quorin::test::LogCapture log(LogLevel::DEBUG);

    EXPECT_EQ(poll(), (Requests{"GET /health"})) << "only the probe; no health request";
    EXPECT_FALSE(application.driverLoaded);
    EXPECT_FALSE(application.driverAudioEnabled);
    EXPECT_TRUE(log.contains(LogLevel::DEBUG, "pollDriverHealth: Timeout (keeping prior indicator state)"));
    ASSERT_TRUE(healthBanner.has_value());
    EXPECT_EQ(healthBanner->kind, BannerKind::SteamVrNotRunning);
    EXPECT_FALSE(versionChecked);
}

TEST_F(HealthPollTest, TimeoutAfterTheDriverWasLoadedKeepsTheFlags) {
    connectingPoll();
    ASSERT_TRUE(application.driverLoaded);
    // Disconnecting forces a probe on the next call. The 404 makes every probe time out, yet the
    // flags stay true because the driver had already been loaded.
    application.driverClient->disconnect();
    driver.setReply("GET", "/health", {404, "{}"});
    // Health, state and level are each exactly at their foreground interval, so all three are due.
    lastRanAgo(1000ms, 500ms, 200ms);

    // The probe, then the health, state and level requests, each of which probes again first.
    EXPECT_EQ(poll(), (Requests{"GET /health", "GET /health", "GET /health", "GET /health"}));
    EXPECT_TRUE(application.driverLoaded);
    EXPECT_TRUE(application.steamvrRunning);
    EXPECT_TRUE(application.driverAudioEnabled);
    EXPECT_FALSE(healthBanner.has_value());
}

TEST_F(HealthPollTest, VersionIsComparedOnceWithAWarning) {
    struct Case {
        const char* driverVersion;
        const char* bannerText;  // null: no notice
    };
    // An empty driver_version is reported as a driver older than the client, with its own notice
    // text.
    const Case cases[] = {
        {"1.6.0", nullptr},
        {"1.5.2", "Version mismatch -- driver v1.5.2 vs client v1.6.0. Reinstall recommended."},
        {"", "Driver version unknown -- driver predates this client (v1.6.0). Reinstall recommended."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driverVersion);
        versionChecked = false;
        versionBanner.reset();
        // Disconnected so the next call probes, which is where the version is read.
        application.driverClient->disconnect();
        driver.setReply("GET", "/health", {200, healthBody(false, c.driverVersion)});
        lastRanAgo(1000ms, 0ms, 0ms);
        quorin::test::LogCapture log;
        application.pollDriverHealth();
        // The version is read by the probe, which a loaded machine can hold past its 100 ms.
        for (int attempt = 1; attempt < 6 && !versionChecked; ++attempt) {
            pauseBeforeAttempt(attempt);
            lastRanAgo(1000ms, 0ms, 0ms);
            application.pollDriverHealth();
        }

        const std::string warning = std::string("driver version '") + c.driverVersion +
                                    "' does not match client '1.6.0' (Phase 10 / INST-09 / D-20 -- pill is warn-only)";
        EXPECT_TRUE(versionChecked);
        if (c.bannerText == nullptr) {
            EXPECT_FALSE(versionBanner.has_value());
            EXPECT_FALSE(log.contains(LogLevel::WARN, "driver version"));
        } else {
            ASSERT_TRUE(versionBanner.has_value());
            EXPECT_EQ(versionBanner->text, c.bannerText);
            EXPECT_TRUE(log.contains(LogLevel::WARN, warning));
        }
    }

    // A reconnect to yet another version compares nothing.
    application.driverClient->disconnect();
    // versionChecked is still true from the last case, so 9.9.9 is not compared. The notice from
    // the empty-version case remains.
    driver.setReply("GET", "/health", {200, healthBody(false, "9.9.9")});
    lastRanAgo(1000ms, 0ms, 0ms);
    quorin::test::LogCapture log;
    application.pollDriverHealth();
    EXPECT_FALSE(log.contains(LogLevel::WARN, "driver version"));
    ASSERT_TRUE(versionBanner.has_value());
    EXPECT_EQ(versionBanner->text,
              "Driver version unknown -- driver predates this client (v1.6.0). Reinstall recommended.");
}

TEST_F(HealthPollTest, DriverRunIsAdoptedFollowedAndFinalised) {
    // driver_training_active true makes the call ask /training/progress, and the run is adopted
    // because collecting is a state the screen draws.
    driver.setReply("GET", "/health", {200, healthBody(true)});
    driver.setReply("GET", "/training/progress", {200, progressBody("collecting", 10)});

    Requests made = connectingPoll();
    EXPECT_EQ(made.back(), "GET /training/progress");
    EXPECT_TRUE(application.trainingUi.active) << "adopted";
    EXPECT_EQ(application.trainingUi.progress.samplesCollected, 10u);

    // 100 ms since the last training poll is under the 200 ms interval for a shown run.
    lastRanAgo(0ms, 0ms, 0ms, 100ms);
    EXPECT_EQ(poll(), Requests{}) << "a shown run is polled every 200 ms";

    driver.setReply("GET", "/training/progress", {200, progressBody("collecting", 40)});
    lastRanAgo(0ms, 0ms, 0ms, 200ms);
    EXPECT_EQ(poll(), (Requests{"GET /training/progress"}));
    EXPECT_EQ(application.trainingUi.progress.samplesCollected, 40u);

    driver.setReply("GET", "/training/progress", {200, progressBody("finalized", 100)});
    lastRanAgo(0ms, 0ms, 0ms, 200ms);
    // The status lasts 3 s from the finalising call, so statusUntil must fall between before + 3 s
    // and now + 3 s.
    const Clock::time_point before = Clock::now();
    poll();
    EXPECT_FALSE(application.trainingUi.active);
    EXPECT_TRUE(application.profileLoaded);
    EXPECT_EQ(application.trainingUi.statusMessage, "Profile saved");
    EXPECT_GE(application.trainingUi.statusUntil, before + 3s);
    EXPECT_LE(application.trainingUi.statusUntil, Clock::now() + 3s);
}

TEST_F(HealthPollTest, ShownRunEndsWhenTheScreenHasNothingToDrawForItOrWhenProgressFails) {
    const struct {
        const char* name;
        FakeReply reply;
        const char* keptError;
    } cases[] = {
        {"cancelled", {200, progressBody("cancelled")}, nullptr},
        {"progress request failed", {500, "{}"}, nullptr},
        {"idle after a timeout", {200, R"({"state":"idle","last_error":"training_timed_out_no_samples"})"},
         "training_timed_out_no_samples"},
        {"idle after a refused start", {200, R"({"state":"idle","last_error":"training_active"})"}, "training_active"},
        {"a state the screen does not draw", {200, progressBody("warming_up")}, nullptr},
        {"no state", {200, R"({"samples_collected":3,"target":100})"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connectingPoll();
        // Each case starts a fresh shown run on a reconnected client, so the previous case's
        // outcome does not carry over.
        application.trainingUi = TrainingUiState{};
        application.trainingUi.active = true;
        driver.setReply("GET", "/training/progress", c.reply);
        lastRanAgo(0ms, 0ms, 0ms, 200ms);
        EXPECT_EQ(poll(), (Requests{"GET /training/progress"}));
        EXPECT_FALSE(application.trainingUi.active);
        EXPECT_FALSE(application.profileLoaded);
        // Idle replies keep the driver's last_error in the stored progress.
        if (c.keptError) {
            EXPECT_EQ(application.trainingUi.progress.lastError, std::optional<std::string>(c.keptError));
        }
    }
    // collecting, computing and ready are the states that keep a shown run going.
    for (const char* shown : {"collecting", "computing", "ready"}) {
        SCOPED_TRACE(shown);
        driver.setReply("GET", "/training/progress", {200, progressBody(shown)});
        // An answer that a loaded machine holds past the route's timeout rightly ends the run; such
        // a call is made again.
        for (int attempt = 0; attempt < 6; ++attempt) {
            if (attempt > 0) pauseBeforeAttempt(attempt);
            application.trainingUi.active = true;
            lastRanAgo(0ms, 0ms, 0ms, 200ms);
            poll();
            if (application.trainingUi.active) break;
        }
        EXPECT_TRUE(application.trainingUi.active);
    }
}

TEST_F(HealthPollTest, ADriverRunIsAdoptedOnlyInAStateTheScreenDraws) {
    driver.setReply("GET", "/health", {200, healthBody(true)});
    connectingPoll();
    for (const char* notShown : {"idle", "finalized", "cancelled", "warming_up", ""}) {
        SCOPED_TRACE(notShown);
        driver.setReply("GET", "/training/progress", {200, progressBody(notShown)});
        // Asked on every call: nothing else is due, however long the previous call took.
        lastRanAgo(0ms, 0ms, 0ms);
        EXPECT_EQ(poll(), (Requests{"GET /training/progress"}));
        EXPECT_FALSE(application.trainingUi.active);
    }
}

TEST_F(HealthPollTest, BackgroundNeitherAdoptsNorFollowsARun) {
    driver.setReply("GET", "/health", {200, healthBody(true)});
    driver.setReply("GET", "/training/progress", {200, progressBody("collecting")});
    // Hidden to tray before the first call, so no progress request is made and no run is adopted.
    application.hiddenToTray = true;
    const Requests first = connectingPoll();
    EXPECT_EQ(std::count(first.begin(), first.end(), "GET /training/progress"), 0);
    EXPECT_FALSE(application.trainingUi.active);

    application.trainingUi.active = true;
    driver.setReply("GET", "/training/progress", {500, "{}"});
    // Even 5 s since the last training poll requests nothing in the background. The 500 reply is
    // therefore never fetched, and the run stays shown.
    lastRanAgo(0ms, 0ms, 0ms, 5s);
    EXPECT_EQ(poll(), Requests{});
    EXPECT_TRUE(application.trainingUi.active) << "a shown run stays shown in the background";
}

TEST_F(HealthPollTest, TriggeredStateIsRemembered) {
    driver.setReply("GET", "/state", {200, R"({"detection_state":"triggered"})"});
    // lastTriggerSeen is a steady_clock time taken when the state reads triggered, so it must fall
    // within the call's span.
    const Clock::time_point before = Clock::now();
    connectingPoll();
    EXPECT_GE(lastTriggerSeen, before);
    EXPECT_LE(lastTriggerSeen, Clock::now());
}

TEST(HealthPollWithoutClientTest, ReturnsAtOnce) {
    QuorinApp application;
    // Without a driverClient the call returns before touching banners or timestamps.
    healthBanner = Banner{BannerKind::MicBlocked, "kept", "", "", true};
    application.pollDriverHealth();
    ASSERT_TRUE(healthBanner.has_value());
    EXPECT_EQ(healthBanner->text, "kept");
    EXPECT_EQ(application.lastHealthProbe, Clock::time_point{});
    // healthBanner is process-wide, so it is cleared for later tests.
    healthBanner.reset();
}

}  // namespace
