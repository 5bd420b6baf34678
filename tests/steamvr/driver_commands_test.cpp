/*
 * Tests the driver client's commands against a fake driver listening on loopback. They check the
 * exact method, path, body and headers each command sends. They check how each HTTP status and
 * reply body maps to a command status, detail, reason and last-error text. They also check how
 * stalled answers and refused connections are reported. Most tests use the connected fixture,
 * whose client is connected and whose recorded requests were cleared, so each test sees only its
 * own requests. A separate fixture leaves the client unconnected to show that commands then send
 * nothing but probes. Where a loaded machine could delay an answer past a timeout, tests retry
 * with growing pauses instead of failing.
 */
#include "steamvr/driver_settings_json.h"
#include "tests/steamvr/driver_client_fixture.h"

#include <functional>

using namespace quorin;
using namespace quorin::steamvr;
using quorin::test::FakeReply;

namespace {

using DriverCommands = test::ConnectedDriverClient;

// Returns the header's value, or "(none)" when it is absent, so a missing header fails the
// comparison with a readable value rather than matching an empty string.
std::string header(const test::RecordedRequest& request, const std::string& name) {
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string("(none)") : found->second;
}

// Each command is sent on a cleared record, so exactly one request is expected. Even bodiless
// commands must declare application/json and a matching Content-Length, and every request asks the
// driver to close the connection.
TEST_F(DriverCommands, BodiesAndContentTypesAreExact) {
    struct Sent {
        const char* method;
        const char* path;
        std::function<void(IDriverApi&)> send;
        std::string body;
    };
    // Expected bodies are compact JSON with keys in alphabetical order. The float 0.7f widens to
    // 0.699999988079071, while 0.5, 0.25 and 2.0 are exact in binary. Finalize leaves out each
    // optional value that is nullopt. The first row is a default Config's serialization.
    const Sent commands[] = {
        {"PUT", "/settings", [](IDriverApi& a) { a.putSettings(core::Config{}); },
         R"({"audio":{"bufferSizeMs":10},"detection":{"cooldownMs":300,"fftSize":2048,)"
         R"("minDurationMs":300,"sensitivity":0.699999988079071},"shownTrayNotification":false,)"
         R"("steamvr":{"customActionBinding":"","dashboardClickEnabled":true},)"
         R"("training":{"dataFile":"training_data.bin"},"version":1})"},
        {"POST", "/state/clear-error", [](IDriverApi& a) { a.clearError(); }, ""},
        {"POST", "/training/start", [](IDriverApi& a) { a.startTraining(); }, ""},
        {"POST", "/training/finalize",
         [](IDriverApi& a) { a.finalizeTraining(true, std::nullopt, std::nullopt); },
         R"({"confirm":true})"},
        {"POST", "/training/finalize",
         [](IDriverApi& a) { a.finalizeTraining(false, 0.5f, std::nullopt); },
         R"({"confirm":false,"sensitivity":0.5})"},
        {"POST", "/training/finalize", [](IDriverApi& a) { a.finalizeTraining(true, 0.25f, 2.0f); },
         R"({"confirm":true,"sensitivity":0.25,"threshold":2.0})"},
        {"POST", "/training/cancel", [](IDriverApi& a) { a.cancelTraining(); }, ""},
        {"POST", "/training/recompute", [](IDriverApi& a) { a.recomputeThresholds(0.7f); },
         R"({"sensitivity":0.699999988079071})"},
        {"POST", "/debug/trigger", [](IDriverApi& a) { a.debugTrigger(); }, ""},
    };
    for (const auto& command : commands) {
        driver.clearRequests();
        command.send(*api);
        const auto sent = driver.requests();
        // ASSERT ends the test at the first command that sends no request or more than one, since
        // indexing sent[0] would then mislead or run out of range.
        ASSERT_EQ(sent.size(), 1u) << command.path;
        EXPECT_EQ(sent[0].method, command.method);
        EXPECT_EQ(sent[0].path, command.path);
        EXPECT_EQ(sent[0].body, command.body) << command.path;
        EXPECT_EQ(sent[0].contentType, "application/json") << command.path;
        // Content-Length must equal the body's byte count: "0" for the four bodiless commands and
        // 16 for {"confirm":true}.
        EXPECT_EQ(header(sent[0], "Content-Length"), std::to_string(command.body.size()))
            << command.path;
        EXPECT_EQ(header(sent[0], "Connection"), "close") << command.path;
    }
}

// A body is sent in pieces; one of many pieces must arrive whole and in order.
TEST_F(DriverCommands, ABodyOfManyPiecesArrivesWhole) {
    core::Config config;
    // Appends "0,", "1,", "2,"… until the binding reaches 256 KiB, which is long enough to be
    // written in many pieces. The distinct numbers mean a dropped or reordered piece changes the
    // text.
    for (int index = 0; config.steamvr.customActionBinding.size() < 256 * 1024; ++index) {
        config.steamvr.customActionBinding += std::to_string(index) + ",";
    }
    // The last error is streamed so that a failure shows the client's own reason.
    EXPECT_EQ(api->putSettings(config).status, CommandStatus::Ok) << api->getLastError();
    const auto sent = driver.requestsTo("PUT", "/settings");
    ASSERT_EQ(sent.size(), 1u);
    // EXPECT_TRUE on == rather than EXPECT_EQ keeps a mismatch from printing two quarter-megabyte
    // strings.
    EXPECT_TRUE(sent[0].body == settingsToJson(config).dump()) << "the body was not sent whole";
}

// One row of the status table: the route, plus the status and body the fake driver answers with.
// It then holds the expected command status, detail, reason and last-error text. The name field
// becomes the test's suffix.
struct StatusCase {
    const char* name;
    const char* path;
    int status;
    std::string body;
    CommandStatus expected;
    std::optional<std::string> detail;
    std::optional<std::string> reason;
    std::string lastError;  // empty: left as it was
};

// Sends the command for a path, treating any other path as PUT /settings. It folds a
// PutSettingsResult into a TrainingResult, with field becoming detail, so every row compares the
// same three fields.
TrainingResult sendTo(IDriverApi& api, const std::string& path) {
    if (path == "/training/start") return api.startTraining();
    if (path == "/training/finalize") return api.finalizeTraining(true, std::nullopt, std::nullopt);
    if (path == "/training/cancel") return api.cancelTraining();
    if (path == "/training/recompute") return api.recomputeThresholds(0.5f);
    const PutSettingsResult put = api.putSettings(core::Config{});
    return TrainingResult{put.status, put.field, put.reason};
}

class CommandStatusTable : public test::ConnectedDriverClient,
                           public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CommandStatusTable, StatusDetailAndText) {
    const StatusCase& c = GetParam();
    // Only /settings is a PUT; every other route in the table is a POST. The reply must be
    // registered under the method the client will use, or the driver would not give it.
    const char* method = std::string(c.path) == "/settings" ? "PUT" : "POST";
    reply(method, c.path, c.status, c.body);
    // A loaded machine can hold the driver's answer past the route's timeout, which the client
    // rightly calls a transport error: such a try is made again on a fresh client.
    TrainingResult result = sendTo(*api, c.path);
    // Retries only while the last error ends with ": transport error", for up to kProbeAttempts
    // tries counting the first. The pauses are 100, 200 … 500 ms. Any other mismatch still fails
    // below.
    for (int attempt = 1; attempt < test::kProbeAttempts &&
                          api->getLastError().ends_with(": transport error");
         ++attempt) {
        test::pauseBeforeAttempt(attempt);
        // The reply registered above stays on the driver, so the fresh client meets the same
        // status. The fresh client carries no error text from the timed-out try, so the last-error
        // check judges only the final try.
        api = test::connectedClient(port, port);
        result = sendTo(*api, c.path);
    }
    EXPECT_EQ(result.status, c.expected);
    EXPECT_EQ(result.detail, c.detail);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(api->getLastError(), c.lastError);
    // Every row, error statuses included, must leave the client connected, since the driver did
    // answer.
    EXPECT_TRUE(api->isConnected());
}

// The rejection body carries field and reason. The conflict body carries error and reason. Reusing
// it on 503 and 500 rows shows which routes and statuses read those keys and which ignore them.
const std::string kRejection = R"({"field":"detection.minDurationMs","reason":"too short"})";
const std::string kConflict = R"({"error":"training_active","reason":"already running"})";

// 400 becomes ValidationRejected on every route but cancel. 409 becomes Conflict on start,
// finalize and recompute, and Failed elsewhere. Only start reads a 503's error and reason; other
// unlisted statuses are Failed with "HTTP n". A body that is not a JSON object, or whose field is
// not a string, yields no detail. A 200 body is not read. The 3 MiB rejection keeps neither field
// nor reason.
INSTANTIATE_TEST_SUITE_P(
    DriverCommands, CommandStatusTable,
    ::testing::Values(
        StatusCase{"PutOk", "/settings", 200, "{}", CommandStatus::Ok, {}, {}, ""},
        StatusCase{"PutRejected", "/settings", 400, kRejection, CommandStatus::ValidationRejected,
                   "detection.minDurationMs", "too short", "PUT /settings: 400 validation rejected"},
        StatusCase{"PutRejectedNotJson", "/settings", 400, "nope", CommandStatus::ValidationRejected,
                   {}, {}, "PUT /settings: 400 validation rejected"},
        StatusCase{"PutRejectedFieldIsANumber", "/settings", 400, R"({"field":3,"reason":"r"})",
                   CommandStatus::ValidationRejected, {}, "r",
                   "PUT /settings: 400 validation rejected"},
        StatusCase{"PutConflict", "/settings", 409, kConflict, CommandStatus::Failed, {}, {},
                   "PUT /settings: HTTP 409"},
        StatusCase{"PutUnavailable", "/settings", 503, kConflict, CommandStatus::Failed, {}, {},
                   "PUT /settings: HTTP 503"},
        StatusCase{"PutServerError", "/settings", 500, kRejection, CommandStatus::Failed, {}, {},
                   "PUT /settings: HTTP 500"},
        StatusCase{"StartRejected", "/training/start", 400, kRejection,
                   CommandStatus::ValidationRejected, "detection.minDurationMs", "too short",
                   "POST /training/start: 400 validation rejected"},
        StatusCase{"StartConflict", "/training/start", 409, kConflict, CommandStatus::Conflict,
                   "training_active", "already running", "POST /training/start: 409 conflict"},
        StatusCase{"StartAudioDisabled", "/training/start", 503,
                   R"({"error":"audio_disabled","reason":"no mic"})", CommandStatus::Failed,
                   "audio_disabled", "no mic", "POST /training/start: 503 service unavailable"},
        StatusCase{"StartServerError", "/training/start", 500, kConflict, CommandStatus::Failed, {},
                   {}, "POST /training/start: HTTP 500"},
        StatusCase{"FinalizeConflict", "/training/finalize", 409, kConflict,
                   CommandStatus::Conflict, "training_active", "already running",
                   "POST /training/finalize: 409 conflict"},
        StatusCase{"FinalizeUnavailable", "/training/finalize", 503, kConflict,
                   CommandStatus::Failed, {}, {}, "POST /training/finalize: HTTP 503"},
        StatusCase{"FinalizeRejected", "/training/finalize", 400, kRejection,
                   CommandStatus::ValidationRejected, "detection.minDurationMs", "too short",
                   "POST /training/finalize: 400 validation rejected"},
        StatusCase{"RecomputeRejected", "/training/recompute", 400, "[\"field\"]",
                   CommandStatus::ValidationRejected, {}, {},
                   "POST /training/recompute: 400 validation rejected"},
        StatusCase{"RecomputeOk", "/training/recompute", 200, "not read", CommandStatus::Ok, {}, {},
                   ""},
        StatusCase{"RecomputeConflict", "/training/recompute", 409, kConflict,
                   CommandStatus::Conflict, "training_active", "already running",
                   "POST /training/recompute: 409 conflict"},
        StatusCase{"RecomputeUnavailable", "/training/recompute", 503, kConflict,
                   CommandStatus::Failed, {}, {}, "POST /training/recompute: HTTP 503"},
        StatusCase{"CancelRejected", "/training/cancel", 400, kRejection, CommandStatus::Failed, {},
                   {}, "POST /training/cancel: HTTP 400"},
        StatusCase{"CancelConflict", "/training/cancel", 409, kConflict, CommandStatus::Failed, {},
                   {}, "POST /training/cancel: HTTP 409"},
        StatusCase{"CancelUnavailable", "/training/cancel", 503, kConflict, CommandStatus::Failed,
                   {}, {}, "POST /training/cancel: HTTP 503"},
        StatusCase{"PutOkWithHugeBody", "/settings", 200, std::string(3 * 1024 * 1024, ' '),
                   CommandStatus::Ok, {}, {}, ""},
        StatusCase{"StartRejectedWithHugeBody", "/training/start", 400,
                   R"({"field":"f","reason":")" + std::string(3 * 1024 * 1024, 'x') + "\"}",
                   CommandStatus::ValidationRejected, {}, {},
                   "POST /training/start: 400 validation rejected"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverCommands, SilenceIsATransportErrorThatKeepsTheConnection) {
    // A stalled reply never answers, so the client waits out the route's timeout.
    driver.setReply("PUT", "/settings", FakeReply::stall());
    // A timed-out settings PUT is Failed with a transport error, yet the connection is kept.
    EXPECT_EQ(api->putSettings(core::Config{}).status, CommandStatus::Failed);
    EXPECT_EQ(api->getLastError(), "PUT /settings: transport error");
    EXPECT_TRUE(api->isConnected());

    driver.setReply("POST", "/training/finalize", FakeReply::stall());
    // Finalize's wait is timed. At least 900 ms allows timer slack under its one-second limit, and
    // less than 3 s shows it does not wait on indefinitely.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(api->finalizeTraining(true, std::nullopt, std::nullopt).status,
              CommandStatus::Failed);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(900)) << "finalize waits a whole second";
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_EQ(api->getLastError(), "POST /training/finalize: transport error");

    driver.setReply("POST", "/state/clear-error", FakeReply::stall());
    // clearError returns only a bool, and on a stall its text ends in " failed" rather than ":
    // transport error".
    EXPECT_FALSE(api->clearError());
    EXPECT_EQ(api->getLastError(), "POST /state/clear-error failed");
    EXPECT_TRUE(api->isConnected());

    // Dropping the stalls lets the driver answer normally again on the kept connection.
    driver.resetReplies();
    // The kept connection answers again; a loaded machine can hold one answer past the short
    // timeout, so the request gets a few tries.
    bool cleared = api->clearError();
    // Up to kProbeAttempts tries in all on the same client, pausing 100 ms longer each time.
    for (int attempt = 1; attempt < test::kProbeAttempts && !cleared; ++attempt) {
        test::pauseBeforeAttempt(attempt);
        cleared = api->clearError();
    }
    EXPECT_TRUE(cleared);
    // The failure text is still expected after success, so a successful clearError does not reset
    // the last error.
    EXPECT_EQ(api->getLastError(), "POST /state/clear-error failed");
}

TEST_F(DriverCommands, RefusedConnectionIsNotConnectedButKeepsTheState) {
    // With the driver stopped, the first command reports the refusal and later ones only a
    // transport error. All report NotConnected, yet isConnected stays true and the port is kept.
    driver.stop();
    EXPECT_EQ(api->putSettings(core::Config{}).status, CommandStatus::NotConnected);
    EXPECT_EQ(api->getLastError(), "PUT /settings: connection refused");
    EXPECT_EQ(api->startTraining().status, CommandStatus::NotConnected);
    EXPECT_EQ(api->getLastError(), "POST /training/start: transport error");
    EXPECT_EQ(api->cancelTraining().status, CommandStatus::NotConnected);
    EXPECT_EQ(api->getLastError(), "POST /training/cancel: transport error");
    EXPECT_FALSE(api->clearError());
    EXPECT_EQ(api->getLastError(), "POST /state/clear-error failed");
    // debugTrigger has its own status enum and reports the stopped driver as ConnectionRefused.
    EXPECT_EQ(api->debugTrigger().status, DebugTriggerStatus::ConnectionRefused);
    EXPECT_TRUE(api->isConnected());
    EXPECT_EQ(api->getPort(), port);
}

TEST_F(DriverCommands, DebugTriggerStatuses) {
    // A 404 and a stall both count as HttpError for debugTrigger, and neither sets the last error.
    EXPECT_EQ(api->debugTrigger().status, DebugTriggerStatus::Ok);
    reply("POST", "/debug/trigger", 404, "{}");
    EXPECT_EQ(api->debugTrigger().status, DebugTriggerStatus::HttpError);
    driver.setReply("POST", "/debug/trigger", FakeReply::stall());
    EXPECT_EQ(api->debugTrigger().status, DebugTriggerStatus::HttpError);
    EXPECT_EQ(api->getLastError(), "");
}

// A client that is not connected, on a range where the probe gets no 200.
class DriverCommandsNotConnected : public ::testing::Test {
protected:
    // The port was found free and the client is only created, never connected, so it begins
    // unconnected. Nothing listens there unless a test starts a driver.
    void SetUp() override {
        port = test::findFreePortRun(1);
        ASSERT_NE(port, 0);
        api = createDriverApi("127.0.0.1", port, port);
    }

    int port = 0;
    std::unique_ptr<IDriverApi> api;
};

// The driver answers /health with 404, so every probe fails. Each command must then return
// NotConnected with its own text.
TEST_F(DriverCommandsNotConnected, EveryCommandSendsNothingAndSaysNotConnected) {
    test::FakeDriver driver;
    ASSERT_TRUE(driver.start(port));
    driver.setReply("GET", "/health", {404, "{}"});

    struct Refused {
        std::function<CommandStatus(IDriverApi&)> send;
        const char* text;
    };
    const Refused commands[] = {
        {[](IDriverApi& a) { return a.putSettings(core::Config{}).status; },
         "PUT /settings: not connected"},
        {[](IDriverApi& a) { return a.startTraining().status; },
         "POST /training/start: not connected"},
        {[](IDriverApi& a) { return a.finalizeTraining(true, 0.5f, 1.0f).status; },
         "POST /training/finalize: not connected"},
        {[](IDriverApi& a) { return a.cancelTraining().status; },
         "POST /training/cancel: not connected"},
        {[](IDriverApi& a) { return a.recomputeThresholds(0.5f).status; },
         "POST /training/recompute: not connected"},
    };
    for (const auto& command : commands) {
        EXPECT_EQ(command.send(*api), CommandStatus::NotConnected) << command.text;
        EXPECT_EQ(api->getLastError(), command.text);
    }
    // clearError reports ": not connected" here, unlike the " failed" it reports once connected.
    EXPECT_FALSE(api->clearError());
    EXPECT_EQ(api->getLastError(), "POST /state/clear-error: not connected");
    // The record may hold any number of probes but no command.
    for (const auto& request : driver.requests()) {
        EXPECT_EQ(request.path, "/health") << "only probes were sent";
    }
}

TEST_F(DriverCommandsNotConnected, DebugTriggerWithNothingListeningSendsNothing) {
    // With nothing listening, the text sums up the probe of the whole range rather than naming the
    // command.
    EXPECT_EQ(api->debugTrigger().status, DebugTriggerStatus::ConnectionRefused);
    EXPECT_EQ(api->getLastError(),
              "Driver not listening on any port (ECONNREFUSED on all ports)");
}

TEST_F(DriverCommandsNotConnected, DebugTriggerAfterASlowProbeGoesToPortZero) {
    test::FakeDriver driver;
    ASSERT_TRUE(driver.start(port));
    driver.setReply("GET", "/health", {404, "{}"});
    // A 404 health answer is reported as a slow or timed-out probe, and no trigger is posted.
    EXPECT_EQ(api->debugTrigger().status, DebugTriggerStatus::ConnectionRefused);
    EXPECT_TRUE(driver.requestsTo("POST", "/debug/trigger").empty());
    EXPECT_EQ(api->getLastError(), "Driver responded slowly (timeout) on at least one port");
}

TEST_F(DriverCommandsNotConnected, DebugTriggerConnectsFirst) {
    test::FakeDriver driver;
    ASSERT_TRUE(driver.start(port));
    EXPECT_EQ(api->debugTrigger().status, DebugTriggerStatus::Ok);
    EXPECT_TRUE(api->isConnected());
    // Exactly two requests are expected: the probe, then the trigger at index 1. This shows
    // debugTrigger connects an unconnected client before posting.
    ASSERT_EQ(driver.requests().size(), 2u);
    EXPECT_EQ(driver.requests()[1].path, "/debug/trigger");
}

}  // namespace
