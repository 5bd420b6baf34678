/*
 * Talks HTTP to the Quorin driver, which listens on one port of a configured range, and turns its
 * answers into the records and statuses of the driver API. Every call that can reach the driver
 * holds exchangeMutex through ExchangeLock, connects first when needed by probing each port's
 * /health in order, then sends one request through exchange(). Queries run through query and
 * runQuery and commands through command and runCommand, each driven by a constant route table. A
 * failure becomes a lastError text, and a query that got no answer also clears connected so that
 * the next call probes again.
 */
#include "steamvr/driver_api.h"

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "logging/logger.h"
#include "steamvr/driver_records_json.h"
#include "steamvr/driver_settings_json.h"
#include "steamvr/driver_transport.h"

namespace quorin::steamvr {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The probe of each port in turn: an absent driver must not hold its caller long.
constexpr Timeouts kProbeTimeouts{0, 100000, 0, 100000};
// The queries that the health poll repeats on the UI thread, several times a second.
constexpr Timeouts kPolledQueryTimeouts{0, 250000, 0, 250000};
// The queries made now and then: the device list and the settings.
constexpr Timeouts kOnDemandQueryTimeouts{0, 500000, 0, 500000};
// GET /status and the detection check, which nothing waits on.
constexpr Timeouts kStatusCheckTimeouts{2, 0, 2, 0};
// The settings and the training commands that the user interface sends.
constexpr Timeouts kCommandTimeouts{0, 500000, 0, 500000};
// Finalising saves the trained thresholds, which may take the driver longer to answer.
constexpr Timeouts kFinalizeTimeouts{0, 500000, 1, 0};
// Clearing the driver's error, asked for on the UI thread.
constexpr Timeouts kClearErrorTimeouts{0, 250000, 0, 250000};
// The test trigger of the command line.
constexpr Timeouts kDebugTriggerTimeouts{0, 250000, 0, 250000};

// One GET query's path, its timeouts and its lastError texts: failedText stands alone for a
// missing or non-200 answer, while parsePrefix is followed by the JSON library's own message.
struct QueryRoute {
    const char* path;
    Timeouts timeouts;
    const char* failedText;
    const char* parsePrefix;
};

constexpr QueryRoute kHealthRoute{"/health", kPolledQueryTimeouts, "GET /health failed",
                                  "GET /health parse: "};
constexpr QueryRoute kStateRoute{"/state", kPolledQueryTimeouts, "GET /state failed",
                                 "GET /state parse: "};
constexpr QueryRoute kSettingsRoute{"/settings", kOnDemandQueryTimeouts, "GET /settings failed",
                                    "GET /settings parse: "};
constexpr QueryRoute kDevicesRoute{"/devices", kOnDemandQueryTimeouts, "GET /devices failed",
                                   "GET /devices parse: "};
constexpr QueryRoute kLevelRoute{"/telemetry/level", kPolledQueryTimeouts,
                                 "GET /telemetry/level failed", "GET /telemetry/level parse: "};
constexpr QueryRoute kProgressRoute{"/training/progress", kPolledQueryTimeouts,
                                    "GET /training/progress failed",
                                    "GET /training/progress parse: "};

// A failed request's text for lastError, and whether it lost the connection.
struct Failure {
    std::string text;
    // Only runQuery sets it, for a request that got no answer; every command failure leaves it
    // false, so a command never clears connected.
    bool connectionLost = false;
};

// Three cases leave the record empty: no answer, which counts as a lost connection, a status other
// than 200, or a body that fails to parse or convert.
template <typename Record, typename Reader>
std::optional<Record> runQuery(const std::string& host, int port, const QueryRoute& route,
                               Reader read, std::optional<Failure>& failure) {
    const Exchange reply =
        exchange(host, port, route.timeouts, "GET", route.path, nullptr, AnswerBody::Read);
    if (!reply.answered) {
        failure = Failure{route.failedText, true};
        return std::nullopt;
    }
    if (reply.status != 200) {
        failure = Failure{route.failedText, false};
        return std::nullopt;
    }
    try {
        // A conversion that throws a json::exception, such as a type_error for a field of the
        // wrong kind, is reported with the parse prefix just like a body that is not JSON at all.
        return read(json::parse(reply.body));
    } catch (const json::exception& parseFailure) {
        failure = Failure{std::string(route.parsePrefix) + parseFailure.what(), false};
        return std::nullopt;
    }
}

// Adapts get<Record> to the Reader shape, for the records that convert straight from the parsed
// document.
template <typename Record>
Record readRecord(const json& document) {
    return document.get<Record>();
}

// The settings and training commands, which answer with a CommandStatus.
struct CommandRoute {
    const char* method;
    const char* path;
    const char* name;
    Timeouts timeouts;
    bool readsRejection;    // a 400 answer names the rejected field and why
    bool readsConflict;     // a 409 answer names the error and why
    bool readsUnavailable;  // a 503 answer names the error and why
    // Follows the name when the connection itself failed.
    const char* connectionFailedText;
};

// Only PUT /settings names a refused connection as such, while the training routes call it a
// transport error too; only start reads a 503 body, and cancel reads no error body at all.
constexpr CommandRoute kPutSettingsRoute{"PUT", "/settings", "PUT /settings", kCommandTimeouts,
                                         true, false, false, ": connection refused"};
constexpr CommandRoute kStartRoute{"POST", "/training/start", "POST /training/start",
                                   kCommandTimeouts, true, true, true, ": transport error"};
constexpr CommandRoute kFinalizeRoute{"POST", "/training/finalize", "POST /training/finalize",
                                      kFinalizeTimeouts, true, true, false, ": transport error"};
constexpr CommandRoute kCancelRoute{"POST", "/training/cancel", "POST /training/cancel",
                                    kCommandTimeouts, false, false, false, ": transport error"};
constexpr CommandRoute kRecomputeRoute{"POST", "/training/recompute", "POST /training/recompute",
                                       kCommandTimeouts, true, true, false, ": transport error"};

// What a command learnt, before it takes the shape of its operation's result.
struct CommandOutcome {
    CommandStatus status = CommandStatus::Failed;
    // detail takes the first key's value from readErrorBody: the rejected field for a 400, the
    // error for a 409 or 503.
    std::optional<std::string> detail;
    std::optional<std::string> reason;
};

// Maps one exchange to a status: a refused connection is NotConnected, any other missing answer
// Failed, 200 Ok, a 400, 409 or 503 that the route reads carries the driver's field or error and
// its reason, and every other status is Failed with the text "HTTP" and the code. Example: cancel
// answered with 409 gives Failed and "POST /training/cancel: HTTP 409", while finalize answered
// with 409 gives Conflict.
CommandOutcome runCommand(const std::string& host, int port, const CommandRoute& route,
                          const std::string& body, std::optional<Failure>& failure) {
    CommandOutcome outcome;
    const Exchange reply =
        exchange(host, port, route.timeouts, route.method, route.path, &body, AnswerBody::Read);
    const std::string name = route.name;
    if (!reply.answered) {
        if (reply.error == ExchangeError::ConnectionFailed) {
            outcome.status = CommandStatus::NotConnected;
            failure = Failure{name + route.connectionFailedText};
        } else {
            outcome.status = CommandStatus::Failed;
            failure = Failure{name + ": transport error"};
        }
        return outcome;
    }
    // A success leaves failure unset, so lastError keeps whatever text it held before.
    if (reply.status == 200) {
        outcome.status = CommandStatus::Ok;
        return outcome;
    }
    // The answers whose body carries the driver's own reason.
    const auto explained = [&](CommandStatus status, const char* firstKey, const char* text) {
        outcome.status = status;
        ErrorBody fields = readErrorBody(reply.body, firstKey);
        outcome.detail = std::move(fields.first);
        outcome.reason = std::move(fields.reason);
        failure = Failure{name + text};
        return outcome;
    };
    if (route.readsRejection && reply.status == 400)
        return explained(CommandStatus::ValidationRejected, "field", ": 400 validation rejected");
    if (route.readsConflict && reply.status == 409)
        return explained(CommandStatus::Conflict, "error", ": 409 conflict");
    if (route.readsUnavailable && reply.status == 503)
        return explained(CommandStatus::Failed, "error", ": 503 service unavailable");
    outcome.status = CommandStatus::Failed;
    failure = Failure{name + ": HTTP " + std::to_string(reply.status)};
    return outcome;
}

TrainingResult asTrainingResult(CommandOutcome outcome) {
    return TrainingResult{outcome.status, std::move(outcome.detail), std::move(outcome.reason)};
}

// The lastError texts of a probe that found no driver; which one is used depends on whether any
// port answered or failed in some way other than refusal or a connect timeout.
const char* const kSlowText = "Driver responded slowly (timeout) on at least one port";
const char* const kNotListeningText =
    "Driver not listening on any port (ECONNREFUSED on all ports)";

}  // namespace

// Connects to nothing; the first call that needs the driver probes for it.
DriverApi::DriverApi(const std::string& host, int portMin, int portMax)
    : host(host), portMin(portMin), portMax(portMax) {
    common::debug("DriverApi created (host: ", host, ", ports: ", portMin, "-", portMax, ")");
}

// disconnect takes ExchangeLock, so destruction first waits for any call still in progress on
// another thread.
DriverApi::~DriverApi() {
    disconnect();
}

// port is left unchanged, so getPort still reports the last port used after a lost connection.
void DriverApi::recordFailure(const std::string& text, bool connectionLost) {
    std::lock_guard<std::mutex> state(stateMutex);
    lastError = text;
    if (connectionLost) {
        connected = false;
    }
}

// The count is read before waiting, so a probe that finishes while this thread blocks makes it
// differ. Only the outermost lock of a thread stores it, because a nested lock, such as connect()
// taken inside query, must not overwrite that baseline with a count read after the wait.
DriverApi::ExchangeLock::ExchangeLock(DriverApi& api) : api(api) {
    const std::uint64_t endedBeforeWait = api.probesEnded.load();
    api.exchangeMutex.lock();
    if (api.exchangeDepth++ == 0) {
        api.probesEndedBeforeWait = endedBeforeWait;
    }
}

// The depth is lowered before unlocking, while it still belongs to the thread that holds the
// mutex.
DriverApi::ExchangeLock::~ExchangeLock() {
    --api.exchangeDepth;
    api.exchangeMutex.unlock();
}

// Example: thread A is probing; thread B's getHealth reads probesEnded as 3 and waits; A's probe
// ends with NotFound and makes it 4; B's nested connect sees 4 against 3 and returns NotFound at
// once instead of making a second pass over the ports.
ConnectResult DriverApi::connect() {
    ExchangeLock lock(*this);
    if (connected) {
        return ConnectResult::Connected;
    }
    // Without this, a call that waited out another thread's probe would stall its thread for a
    // second probe as long, whose answer is no fresher. A probe that connected shows as
    // `connected`; if that connection has been lost since, it is probed for again.
    if (probesEnded.load() != probesEndedBeforeWait &&
        lastProbeOutcome != ConnectResult::Connected) {
        return lastProbeOutcome;
    }
    // The outcome and the count change only under exchangeMutex, so the next waiter compares
    // against a consistent pair.
    lastProbeOutcome = probe();
    ++probesEnded;
    return lastProbeOutcome;
}

// Stops at the first port whose /health answers 200, so when several ports answer, the lowest
// wins. An answer with another status, or a failure other than refusal or connect timeout, counts
// as slow; any slow port makes the result Timeout, otherwise it is NotFound. An empty range, with
// portMin above portMax, tries nothing and returns NotFound.
ConnectResult DriverApi::probe() {
    common::info("Connecting to Quorin driver...");
    bool anySlow = false;
    for (int candidate = portMin; candidate <= portMax; ++candidate) {
        common::debug("Trying port ", candidate, "...");
        const Exchange reply =
            exchange(host, candidate, kProbeTimeouts, "GET", "/health", nullptr, AnswerBody::Ignore);
        if (reply.answered && reply.status == 200) {
            {
                // port and connected change together under stateMutex, so isConnected and getPort,
                // which take only that lock, never see one without the other.
                std::lock_guard<std::mutex> state(stateMutex);
                port = candidate;
                connected = true;
            }
            common::info("Connected to Quorin driver on port ", candidate);
            return ConnectResult::Connected;
        }
        if (reply.answered) {
            anySlow = true;
        } else if (reply.error != ExchangeError::ConnectionFailed &&
                   reply.error != ExchangeError::ConnectionTimedOut) {
            anySlow = true;
        }
    }
    const char* const text = anySlow ? kSlowText : kNotListeningText;
    // Only lastError changes here; connected is left as it is.
    recordFailure(text, false);
    common::warn(text);
    return anySlow ? ConnectResult::Timeout : ConnectResult::NotFound;
}

// Holding exchangeMutex makes it wait for any request in progress; connected and port are then
// cleared under stateMutex for the readers that take only that lock.
void DriverApi::disconnect() {
    ExchangeLock lock(*this);
    if (!connected) {
        return;
    }
    common::info("Disconnecting from Quorin driver");
    std::lock_guard<std::mutex> state(stateMutex);
    connected = false;
    port = 0;
}

bool DriverApi::isConnected() {
    std::lock_guard<std::mutex> state(stateMutex);
    return connected;
}

int DriverApi::getPort() {
    std::lock_guard<std::mutex> state(stateMutex);
    return port;
}

std::string DriverApi::getLastError() {
    std::lock_guard<std::mutex> state(stateMutex);
    return lastError;
}

// Reads connected without stateMutex, which its callers make sound by holding exchangeMutex;
// connect() takes the recursive lock again.
bool DriverApi::ensureConnected() {
    return connected || connect() == ConnectResult::Connected;
}

// Any failure, even an answer other than 200, counts as a lost connection and clears connected.
bool DriverApi::getStatus() {
    ExchangeLock lock(*this);
    if (!ensureConnected()) {
        return false;
    }
    const Exchange reply =
        exchange(host, port, kStatusCheckTimeouts, "GET", "/status", nullptr, AnswerBody::Ignore);
    if (reply.answered && reply.status == 200) {
        return true;
    }
    recordFailure("Status check failed", true);
    return false;
}

// Answers from a cache for 1000 ms after each probe, whatever that probe's outcome, so frequent
// callers send at most one request a second. It never connects and never writes lastError; no
// connection, a failed request, and a body that does not parse or lacks driver_detection_active
// all read as false.
bool DriverApi::isDetectionActive() {
    ExchangeLock lock(*this);
    const auto now = Clock::now();
    if (now - lastDetectionProbe < std::chrono::milliseconds(1000)) {
        return detectionActiveCached;
    }
    if (!connected || port == 0) {
        detectionActiveCached = false;
        lastDetectionProbe = now;
        return false;
    }
    const Exchange reply =
        exchange(host, port, kStatusCheckTimeouts, "GET", "/health", nullptr, AnswerBody::Read);
    if (!reply.answered || reply.status != 200) {
        detectionActiveCached = false;
        lastDetectionProbe = now;
        return false;
    }
    try {
        detectionActiveCached = json::parse(reply.body).value("driver_detection_active", false);
    } catch (const json::exception&) {
        detectionActiveCached = false;
    }
    lastDetectionProbe = now;
    return detectionActiveCached;
}

// The whole call runs under ExchangeLock, from connecting to recording the failure, so no other
// call changes port in between. Without a connection it sends nothing and returns empty, and
// lastError keeps the probe's text.
template <typename Record, typename Route, typename Reader>
std::optional<Record> DriverApi::query(const Route& route, Reader read) {
    ExchangeLock lock(*this);
    if (!ensureConnected()) {
        return std::nullopt;
    }
    std::optional<Failure> failure;
    std::optional<Record> record = runQuery<Record>(host, port, route, read, failure);
    if (failure) {
        recordFailure(failure->text, failure->connectionLost);
    }
    return record;
}

std::optional<HealthStatus> DriverApi::getHealth() {
    return query<HealthStatus>(kHealthRoute, readRecord<HealthStatus>);
}

std::optional<DriverState> DriverApi::getState() {
    return query<DriverState>(kStateRoute, readRecord<DriverState>);
}

std::optional<core::Config> DriverApi::getSettings() {
    return query<core::Config>(kSettingsRoute,
                               [](const json& document) { return settingsFromJson(document); });
}

std::optional<std::vector<DeviceInfo>> DriverApi::getDevices() {
    return query<std::vector<DeviceInfo>>(kDevicesRoute, devicesFromJson);
}

std::optional<TelemetryLevel> DriverApi::getTelemetryLevel() {
    return query<TelemetryLevel>(kLevelRoute, readRecord<TelemetryLevel>);
}

std::optional<TrainingProgress> DriverApi::getTrainingProgress() {
    return query<TrainingProgress>(kProgressRoute, readRecord<TrainingProgress>);
}

// Unlike the queries, an unconnected call writes its own lastError text, and no failure here ever
// clears connected. The request carries an empty body rather than none.
bool DriverApi::clearError() {
    ExchangeLock lock(*this);
    if (!ensureConnected()) {
        recordFailure("POST /state/clear-error: not connected", false);
        return false;
    }
    const std::string body;
    const Exchange reply = exchange(host, port, kClearErrorTimeouts, "POST", "/state/clear-error",
                                    &body, AnswerBody::Ignore);
    if (reply.answered && reply.status == 200) {
        return true;
    }
    recordFailure("POST /state/clear-error failed", false);
    return false;
}

// When no connection can be made, makeBody never runs and no request goes out; the status is
// NotConnected. Failures are recorded with connectionLost false, so a command that got no answer
// leaves connected set.
template <typename Route, typename BodyMaker>
auto DriverApi::command(const Route& route, BodyMaker makeBody) {
    ExchangeLock lock(*this);
    if (!ensureConnected()) {
        recordFailure(std::string(route.name) + ": not connected", false);
        CommandOutcome notConnected;
        notConnected.status = CommandStatus::NotConnected;
        return notConnected;
    }
    std::optional<Failure> failure;
    CommandOutcome outcome = runCommand(host, port, route, makeBody(), failure);
    if (failure) {
        recordFailure(failure->text, false);
    }
    return outcome;
}

PutSettingsResult DriverApi::putSettings(const core::Config& config) {
    CommandOutcome outcome =
        command(kPutSettingsRoute, [&] { return compactDump(settingsToJson(config)); });
    // detail becomes field, the key that a 400 from PUT /settings names.
    return PutSettingsResult{outcome.status, std::move(outcome.detail), std::move(outcome.reason)};
}

TrainingResult DriverApi::startTraining() {
    return asTrainingResult(command(kStartRoute, [] { return std::string(); }));
}

TrainingResult DriverApi::finalizeTraining(bool confirm, std::optional<float> sensitivity,
                                           std::optional<float> threshold) {
    // Example: confirm true with sensitivity 0.5 and no threshold builds the object with confirm
    // true and sensitivity 0.5 only; the floats are widened to double before they go into the
    // JSON.
    return asTrainingResult(command(kFinalizeRoute, [&] {
        json body;
        body["confirm"] = confirm;
        if (sensitivity) {
            body["sensitivity"] = static_cast<double>(*sensitivity);
        }
        if (threshold) {
            body["threshold"] = static_cast<double>(*threshold);
        }
        return compactDump(body);
    }));
}

TrainingResult DriverApi::cancelTraining() {
    return asTrainingResult(command(kCancelRoute, [] { return std::string(); }));
}

TrainingResult DriverApi::recomputeThresholds(float sensitivity) {
    return asTrainingResult(command(kRecomputeRoute, [&] {
        json body;
        body["sensitivity"] = static_cast<double>(sensitivity);
        return compactDump(body);
    }));
}

// It writes no lastError of its own. It connects only when not connected; NotFound or OtherError
// end the call, and any other outcome goes on to send the trigger. With no answer, a refused
// connection is ConnectionRefused and any other failure HttpError, as is every answer except 200.
DebugTriggerResult DriverApi::debugTrigger() {
    ExchangeLock lock(*this);
    DebugTriggerResult result;
    if (!connected) {
        const ConnectResult outcome = connect();
        if (outcome == ConnectResult::NotFound || outcome == ConnectResult::OtherError) {
            result.status = DebugTriggerStatus::ConnectionRefused;
            return result;
        }
    }
    const std::string body;
    const Exchange reply = exchange(host, port, kDebugTriggerTimeouts, "POST", "/debug/trigger",
                                    &body, AnswerBody::Ignore);
    if (reply.answered) {
        result.status =
            reply.status == 200 ? DebugTriggerStatus::Ok : DebugTriggerStatus::HttpError;
    } else {
        result.status = reply.error == ExchangeError::ConnectionFailed
                            ? DebugTriggerStatus::ConnectionRefused
                            : DebugTriggerStatus::HttpError;
    }
    return result;
}

// The caller gets the interface only, so a different implementation can stand in for this one
// behind the same calls.
std::unique_ptr<IDriverApi> createDriverApi(const std::string& host, int portMin, int portMax) {
    return std::make_unique<DriverApi>(host, portMin, portMax);
}

}  // namespace quorin::steamvr
