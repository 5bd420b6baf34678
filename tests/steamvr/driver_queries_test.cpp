/*
 * Tests the driver client's read queries against a fake driver, through a fixture whose reply
 * scripts an answer for a method and path and whose api is already connected. The tests check how
 * each JSON answer is read: absent keys take defaults, some wrong types fail, and others are
 * ignored. They also check the last-error text each failure leaves, either "GET <path> failed" or
 * "GET <path> parse: " followed by a message. An error status or an unreadable body keeps the
 * connection, while silence or a failed status check drops it. Further checks cover per-route read
 * timeouts, a one-second cache for detection activity, and the /health probe a client that is not
 * connected sends before its first query.
 */
#include "tests/steamvr/driver_client_fixture.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

using namespace quorin;
using namespace quorin::steamvr;
using quorin::test::FakeReply;

namespace {

using DriverQueries = test::ConnectedDriverClient;

TEST_F(DriverQueries, HealthReadsItsKeysWithDefaults) {
    // An empty object is a valid answer: every flag falls back to false and the version to empty,
    // while reachable is set because the driver did answer.
    reply("GET", "/health", 200, "{}");
    auto health = api->getHealth();
    ASSERT_TRUE(health);
    EXPECT_TRUE(health->reachable);
    EXPECT_FALSE(health->driverDetectionActive);
    EXPECT_FALSE(health->driverTrainingActive);
    EXPECT_FALSE(health->driverAudioEnabled);
    EXPECT_EQ(health->driverVersion, "");

    // The unknown "extra" key is ignored, and a successful read leaves the last-error text empty.
    reply("GET", "/health", 200,
          R"({"driver_detection_active":true,"driver_training_active":true,)"
          R"("driver_audio_enabled":true,"driver_version":"1.6.0","extra":[1]})");
    health = api->getHealth();
    ASSERT_TRUE(health);
    EXPECT_TRUE(health->driverDetectionActive);
    EXPECT_TRUE(health->driverTrainingActive);
    EXPECT_TRUE(health->driverAudioEnabled);
    EXPECT_EQ(health->driverVersion, "1.6.0");
    EXPECT_EQ(api->getLastError(), "");
}

// One unreadable answer; name becomes the suffix of the instantiated test's name.
struct UnreadableBody {
    const char* name;
    std::string body;
};

// Answers with status 200 that the client must refuse without throwing: each gives an empty
// result and the parse text, and keeps the connection.
class UnreadableHealth : public test::ConnectedDriverClient,
                         public ::testing::WithParamInterface<UnreadableBody> {};

// A parse failure must give no value and an error text with the parse prefix plus a nonempty
// message, and must keep the connection, since the driver did answer.
TEST_P(UnreadableHealth, IsAParseFailure) {
    reply("GET", "/health", 200, GetParam().body);
    EXPECT_FALSE(api->getHealth());
    EXPECT_TRUE(api->getLastError().starts_with("GET /health parse: ")) << api->getLastError();
    EXPECT_GT(api->getLastError().size(), std::string("GET /health parse: ").size());
    EXPECT_TRUE(api->isConnected());
}

// The cases cover wrong value types, empty, truncated and non-JSON bodies, a leading comment, a
// top-level array, invalid UTF-8 and 200000 unclosed brackets, and each must be refused the same
// way.
INSTANTIATE_TEST_SUITE_P(
    DriverQueries, UnreadableHealth,
    ::testing::Values(UnreadableBody{"VersionIsANumber", R"({"driver_version":3})"},
                      UnreadableBody{"EmptyBody", ""},
                      UnreadableBody{"Truncated", R"({"driver_version":"1.)"},
                      UnreadableBody{"NotJson", "<html>busy</html>"},
                      UnreadableBody{"Comment", "/* hi */ {}"},
                      UnreadableBody{"FlagIsAString", R"({"driver_audio_enabled":"yes"})"},
                      UnreadableBody{"ArrayBody", "[true]"},
                      UnreadableBody{"InvalidUtf8", "{\"driver_version\":\"\xC3\x28\"}"},
                      UnreadableBody{"DeeplyNested", std::string(200000, '[')}),
    [](const auto& info) { return std::string(info.param.name); });

// The message text is nlohmann's type_error wording, so the parse text carries the library
// exception's message.
TEST_F(DriverQueries, VersionOfTheWrongTypeNamesTheLibrarysMessage) {
    reply("GET", "/health", 200, R"({"driver_version":3})");
    EXPECT_FALSE(api->getHealth());
    EXPECT_NE(api->getLastError().find("type must be string, but is number"), std::string::npos)
        << api->getLastError();
}

// A 503 is still an answer, so the connection stays, while a stall that never answers is cut off
// within 2 s and drops it.
TEST_F(DriverQueries, AnErrorStatusKeepsTheConnectionAndSilenceLosesIt) {
    reply("GET", "/state", 503, R"({"driver_loaded":true})");
    EXPECT_FALSE(api->getState());
    EXPECT_EQ(api->getLastError(), "GET /state failed");
    EXPECT_TRUE(api->isConnected());

    driver.setReply("GET", "/state", FakeReply::stall());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(api->getState());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(api->getLastError(), "GET /state failed");
    EXPECT_FALSE(api->isConnected());
    // Dropping the connection leaves getPort reporting the port the fixture connected on.
    EXPECT_EQ(api->getPort(), port);
}

// A body past the limit is not read, but the answer still goes by its status.
TEST_F(DriverQueries, HugeAnswerIsRefusedWithoutExhaustingMemory) {
    // A loaded machine can hold the driver's answer past the route's timeout, which is no answer
    // and drops the connection: such a try is made again on a fresh client.
    const auto untilAnswered = [this](const std::function<void()>& query) {
        query();
        // A try that ended disconnected is repeated on a fresh client, up to kProbeAttempts tries
        // in all, pausing before each.
        for (int attempt = 1; attempt < test::kProbeAttempts && !api->isConnected(); ++attempt) {
            test::pauseBeforeAttempt(attempt);
            api = test::connectedClient(port, port);
            query();
        }
    };
    // 3 MiB of padding inside a 200 answer must end as a parse failure with the connection kept.
    const std::string padding(3 * 1024 * 1024, 'x');
    reply("GET", "/devices", 200, R"({"devices":[],"padding":")" + padding + "\"}");
    untilAnswered([this] { EXPECT_FALSE(api->getDevices()); });
    EXPECT_TRUE(api->getLastError().starts_with("GET /devices parse: ")) << api->getLastError();
    EXPECT_TRUE(api->isConnected());

    // The same oversized body with a 503 gives the plain failed text, not a parse error.
    reply("GET", "/state", 503, padding);
    untilAnswered([this] { EXPECT_FALSE(api->getState()); });
    EXPECT_EQ(api->getLastError(), "GET /state failed");
    EXPECT_TRUE(api->isConnected());
}

// last_error of 7 is not a string, yet the state still parses with lastError empty; the "idle" and
// "ok" defaults come from the reader, since a default-built DriverState holds empty strings.
TEST_F(DriverQueries, StateReadsItsKeysWithParserDefaults) {
    reply("GET", "/state", 200, R"({"last_error":7})");
    auto state = api->getState();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->driverLoaded);
    EXPECT_FALSE(state->steamvrRunning);
    EXPECT_EQ(state->detectionState, "idle");
    EXPECT_EQ(state->audioDeviceState, "ok");
    EXPECT_EQ(state->audioDeviceId, "");
    EXPECT_FALSE(state->lastError);
    EXPECT_FALSE(state->lastTriggerAt);

    reply("GET", "/state", 200,
          R"({"driver_loaded":true,"steamvr_running":true,"detection_state":"triggered",)"
          R"("last_trigger_at":"2024-01-02T03:04:05Z","last_error":"mic gone",)"
          R"("audio_device_id":"mic-1","audio_device_state":"permission_denied"})");
    state = api->getState();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->driverLoaded);
    EXPECT_TRUE(state->steamvrRunning);
    EXPECT_EQ(state->detectionState, "triggered");
    ASSERT_TRUE(state->lastTriggerAt);
    // 2024-01-02 is 19724 days after 1970-01-01, so 19724 × 86400 = 1704153600, and adding
    // 03:04:05 (11045 s) gives 1704164645.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*state->lastTriggerAt), 1704164645);
    EXPECT_EQ(state->lastError, "mic gone");
    EXPECT_EQ(state->audioDeviceId, "mic-1");
    EXPECT_EQ(state->audioDeviceState, "permission_denied");
}

TEST_F(DriverQueries, UnreadableTriggerTimeIsNoTimeAndNoFailure) {
    // Fractional seconds, null, a number, an empty string and a missing Z each leave lastTriggerAt
    // empty, while the state itself still reads.
    for (const char* value : {"\"2024-01-02T03:04:05.250Z\"", "null", "1704164645", "\"\"",
                              "\"2024-01-02T03:04:05\""}) {
        reply("GET", "/state", 200, std::string(R"({"last_trigger_at":)") + value + "}");
        const auto state = api->getState();
        ASSERT_TRUE(state) << value;
        EXPECT_FALSE(state->lastTriggerAt) << value;
    }
}

TEST_F(DriverQueries, DevicesKeepArrayOrderAndToleratesAMissingList) {
    // A missing list, an object, a top-level array and a string each give an empty list rather
    // than a failure.
    for (const char* body : {"{}", R"({"devices":{}})", "[]", R"({"devices":"none"})"}) {
        reply("GET", "/devices", 200, body);
        const auto devices = api->getDevices();
        ASSERT_TRUE(devices) << body;
        EXPECT_TRUE(devices->empty()) << body;
    }

    reply("GET", "/devices", 200,
          R"({"devices":[{"id":"b","name":"Headset","isDefault":true},{"name":"Webcam"}]})");
    const auto devices = api->getDevices();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].id, "b");
    EXPECT_EQ((*devices)[0].name, "Headset");
    EXPECT_TRUE((*devices)[0].isDefault);
    EXPECT_EQ((*devices)[1].id, "");
    EXPECT_EQ((*devices)[1].name, "Webcam");
    EXPECT_FALSE((*devices)[1].isDefault);

    // One entry that is not an object fails the whole query with the parse text.
    reply("GET", "/devices", 200, R"({"devices":[1]})");
    EXPECT_FALSE(api->getDevices());
    EXPECT_TRUE(api->getLastError().starts_with("GET /devices parse: "));
}

TEST_F(DriverQueries, TelemetryLevelDefaults) {
    reply("GET", "/telemetry/level", 200, "{}");
    auto level = api->getTelemetryLevel();
    ASSERT_TRUE(level);
    EXPECT_EQ(level->rmsNormalized, 0.0f);
    // Absent keys give 0.0 and -60.0, and the integer -12 in the next answer reads as -12.0f.
    EXPECT_EQ(level->dbfs, -60.0f);

    reply("GET", "/telemetry/level", 200, R"({"rms_normalized":0.25,"dbfs":-12})");
    level = api->getTelemetryLevel();
    ASSERT_TRUE(level);
    EXPECT_EQ(level->rmsNormalized, 0.25f);
    EXPECT_EQ(level->dbfs, -12.0f);
}

TEST_F(DriverQueries, TrainingProgressWithAndWithoutPreview) {
    // An empty preview object still yields a preview with zeroed fields, while target and state
    // take the reader's defaults of 100 and "idle".
    reply("GET", "/training/progress", 200, R"({"thresholds_preview":{}})");
    auto progress = api->getTrainingProgress();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->samplesCollected, 0u);
    EXPECT_EQ(progress->target, 100u);
    EXPECT_EQ(progress->state, "idle");
    EXPECT_FALSE(progress->lastError);
    ASSERT_TRUE(progress->thresholdsPreview);
    EXPECT_EQ(progress->thresholdsPreview->sensitivity, 0.0f);
    EXPECT_EQ(progress->thresholdsPreview->spectralProfile.size, 0u);

    // The boolean sensitivity reads as 1.0 and the size 64.9 truncates to 64, so these fields
    // convert values instead of refusing them.
    reply("GET", "/training/progress", 200,
          R"({"samples_collected":40,"target":80,"state":"ready",)"
          R"("last_error":"training_timed_out_no_samples","thresholds_preview":)"
          R"({"sensitivity":true,"energy_threshold":0.5,)"
          R"("spectral_profile_summary":{"mean":2.5,"stddev":0.5,"size":64.9}}})");
    progress = api->getTrainingProgress();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->samplesCollected, 40u);
    EXPECT_EQ(progress->target, 80u);
    EXPECT_EQ(progress->state, "ready");
    EXPECT_EQ(progress->lastError, "training_timed_out_no_samples");
    ASSERT_TRUE(progress->thresholdsPreview);
    EXPECT_EQ(progress->thresholdsPreview->sensitivity, 1.0f);
    EXPECT_EQ(progress->thresholdsPreview->energyThreshold, 0.5f);
    EXPECT_EQ(progress->thresholdsPreview->spectralProfile.mean, 2.5f);
    EXPECT_EQ(progress->thresholdsPreview->spectralProfile.stddev, 0.5f);
    EXPECT_EQ(progress->thresholdsPreview->spectralProfile.size, 64u);

    // A preview that is not an object becomes no preview, not a failure, while a boolean
    // samples_collected below fails the whole query.
    reply("GET", "/training/progress", 200, R"({"thresholds_preview":[]})");
    progress = api->getTrainingProgress();
    ASSERT_TRUE(progress);
    EXPECT_FALSE(progress->thresholdsPreview);

    reply("GET", "/training/progress", 200, R"({"samples_collected":true})");
    EXPECT_FALSE(api->getTrainingProgress());
    EXPECT_TRUE(api->getLastError().starts_with("GET /training/progress parse: "));
}

TEST_F(DriverQueries, SettingsAreReadWithoutValidation) {
    // fftSize 1000 is taken as sent, with no range or power-of-two check.
    reply("GET", "/settings", 200, R"({"detection":{"fftSize":1000},"version":2})");
    const auto settings = api->getSettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->detection.fftSize, 1000);
    EXPECT_EQ(settings->version, 2);

    // A null binding is a type error, which the client reports as a parse failure.
    reply("GET", "/settings", 200, R"({"steamvr":{"customActionBinding":null}})");
    EXPECT_FALSE(api->getSettings());
    EXPECT_TRUE(api->getLastError().starts_with("GET /settings parse: "));
}

// One route: its path, a query that reports whether it produced a value, and the exact failure
// text expected.
struct FailureText {
    const char* path;
    std::function<bool(IDriverApi&)> query;
    const char* failed;
};

TEST_F(DriverQueries, EachRouteNamesItselfWhenItFails) {
    const FailureText routes[] = {
        {"/health", [](IDriverApi& a) { return a.getHealth().has_value(); }, "GET /health failed"},
        {"/state", [](IDriverApi& a) { return a.getState().has_value(); }, "GET /state failed"},
        {"/settings", [](IDriverApi& a) { return a.getSettings().has_value(); },
         "GET /settings failed"},
        {"/devices", [](IDriverApi& a) { return a.getDevices().has_value(); },
         "GET /devices failed"},
        {"/telemetry/level", [](IDriverApi& a) { return a.getTelemetryLevel().has_value(); },
         "GET /telemetry/level failed"},
        {"/training/progress", [](IDriverApi& a) { return a.getTrainingProgress().has_value(); },
         "GET /training/progress failed"},
    };
    // A 500 on each route must give that route's own failed text, keep the connection and send
    // exactly one request, so no retry follows an error status.
    for (const auto& route : routes) {
        reply("GET", route.path, 500, "{}");
        EXPECT_FALSE(route.query(*api)) << route.path;
        EXPECT_EQ(api->getLastError(), route.failed);
        EXPECT_TRUE(api->isConnected()) << route.path;
        ASSERT_EQ(driver.requestsTo("GET", route.path).size(), 1u) << route.path;
    }
}

// Each route has its own read timeout: an answer a little within it arrives, silence ends
// within it.
struct RouteTimeout {
    const char* path;
    std::function<bool(IDriverApi&)> query;
    std::chrono::milliseconds slowButInTime;
};

TEST_F(DriverQueries, EachRouteWaitsAsLongAsItsTimeout) {
    // Each delay is meant to fall a little inside that route's read timeout, which grows from
    // /state to /devices to /status.
    const RouteTimeout routes[] = {
        {"/state", [](IDriverApi& a) { return a.getState().has_value(); },
         std::chrono::milliseconds(120)},
        {"/devices", [](IDriverApi& a) { return a.getDevices().has_value(); },
         std::chrono::milliseconds(350)},
        {"/status", [](IDriverApi& a) { return a.getStatus(); }, std::chrono::milliseconds(900)},
    };
    for (const auto& route : routes) {
        FakeReply slow;
        slow.delay = route.slowButInTime;
        driver.setReply("GET", route.path, slow);
        // A loaded machine can delay an answer but never hasten it: one sent in time arrives in
        // one of a few tries, while one sent too late, below, never does.
        bool arrived = false;
        // Retries cover only a slow machine; an answer sent in time arrives within kProbeAttempts
        // tries.
        for (int attempt = 0; attempt < test::kProbeAttempts && !arrived; ++attempt) {
            test::pauseBeforeAttempt(attempt);
            arrived = route.query(*api);
        }
        EXPECT_TRUE(arrived) << route.path;
    }
    // 700 ms is within the 900 ms /status waits for but past what /devices waits, so the timeouts
    // must be kept per route.
    FakeReply tooSlow;
    tooSlow.delay = std::chrono::milliseconds(700);
    driver.setReply("GET", "/devices", tooSlow);
    EXPECT_FALSE(api->getDevices());
    EXPECT_EQ(api->getLastError(), "GET /devices failed");
}

// Unlike the other routes, a failed status check gives "Status check failed" and drops the
// connection.
TEST_F(DriverQueries, StatusFailureClearsTheConnection) {
    EXPECT_TRUE(api->getStatus());
    reply("GET", "/status", 404, "{}");
    EXPECT_FALSE(api->getStatus());
    EXPECT_EQ(api->getLastError(), "Status check failed");
    EXPECT_FALSE(api->isConnected());
}

// The second call within a second answers from the first result, so the changed reply is never
// fetched and /health is asked only once.
TEST_F(DriverQueries, DetectionActiveIsAskedAtMostOncePerSecond) {
    reply("GET", "/health", 200, R"({"driver_detection_active":true})");
    EXPECT_TRUE(api->isDetectionActive());
    reply("GET", "/health", 200, R"({"driver_detection_active":false})");
    EXPECT_TRUE(api->isDetectionActive());
    EXPECT_EQ(driver.requestsTo("GET", "/health").size(), 1u);
}

TEST(DriverDetectionActive, NotConnectedAnswersFalseWithoutProbing) {
    // findFreePortRun gives the first port of a run of free ports, or 0 when none is found.
    const int port = test::findFreePortRun(1);
    ASSERT_NE(port, 0);
    test::FakeDriver driver;
    ASSERT_TRUE(driver.start(port));
    auto api = createDriverApi("127.0.0.1", port, port);
    // When not connected, isDetectionActive answers false without sending a request, setting an
    // error or connecting.
    EXPECT_FALSE(api->isDetectionActive());
    EXPECT_TRUE(driver.requests().empty());
    EXPECT_EQ(api->getLastError(), "");
    EXPECT_FALSE(api->isConnected());
}

// A query on a client that is not connected first probes, and when the probe finds nothing the
// query fails with the probe's text.
TEST(DriverQueriesNotConnected, ProbeFirstAndReportTheProbesText) {
    const int port = test::findFreePortRun(1);
    ASSERT_NE(port, 0);
    auto api = createDriverApi("127.0.0.1", port, port);
    EXPECT_FALSE(api->getState());
    EXPECT_EQ(api->getLastError(),
              "Driver not listening on any port (ECONNREFUSED on all ports)");

    test::FakeDriver driver;
    ASSERT_TRUE(driver.start(port));
    bool answered = false;
    for (int attempt = 0; attempt < test::kProbeAttempts && !answered; ++attempt) {
        test::pauseBeforeAttempt(attempt);
        // Requests are cleared before each try, so the counts below come only from the try that
        // succeeded: one /health probe, then the query itself.
        driver.clearRequests();
        answered = api->getTelemetryLevel().has_value();
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(api->isConnected());
    ASSERT_EQ(driver.requests().size(), 2u);
    EXPECT_EQ(driver.requests()[0].path, "/health");
    EXPECT_EQ(driver.requests()[1].path, "/telemetry/level");
}

}  // namespace
