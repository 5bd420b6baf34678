#include "steamvr/driver_api.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "logging/logger.h"
#include "steamvr/driver_settings_json.h"

namespace quorin::steamvr {

namespace {

using nlohmann::json;

// The driver's answers are a few hundred bytes; a body past this is refused so that a broken or
// hostile driver cannot make the client allocate without bound.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

struct Timeouts {
    time_t connectSeconds;
    time_t connectMicroseconds;
    time_t readSeconds;
    time_t readMicroseconds;
};

constexpr Timeouts kProbeTimeouts{0, 100000, 0, 100000};
constexpr Timeouts kShortTimeouts{0, 250000, 0, 250000};
constexpr Timeouts kMediumTimeouts{0, 500000, 0, 500000};
constexpr Timeouts kFinalizeTimeouts{0, 500000, 1, 0};
constexpr Timeouts kLongTimeouts{2, 0, 2, 0};

enum class AnswerBody { Ignore, Read };

struct Exchange {
    bool answered = false;
    int status = 0;
    httplib::Error error = httplib::Error::Success;
    std::string body;
};

// One request on a client of its own, released when it returns.
Exchange exchange(const std::string& host, int port, const Timeouts& timeouts, const char* method,
                  const char* path, const std::string* requestBody, AnswerBody answerBody) {
    httplib::Client client(host, port);
    client.set_connection_timeout(timeouts.connectSeconds, timeouts.connectMicroseconds);
    client.set_read_timeout(timeouts.readSeconds, timeouts.readMicroseconds);

    Exchange result;
    httplib::Request request;
    request.method = method;
    request.path = path;
    if (requestBody != nullptr) {
        request.body = *requestBody;
        request.set_header("Content-Type", "application/json");
    }
    bool overLimit = false;
    std::size_t received = 0;
    request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t,
                                   std::uint64_t) {
        if (size > kMaxAnswerBytes - received) {
            overLimit = true;
            return false;
        }
        received += size;
        if (answerBody == AnswerBody::Read) {
            result.body.append(data, size);
        }
        return true;
    };

    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    if (client.send(request, response, error)) {
        result.answered = true;
        result.status = response.status;
    } else if (overLimit) {
        // The status arrived before the refused body, so the answer counts by its status with an
        // empty body: taken for no answer, it would drop the connection and fail a success.
        result.answered = true;
        result.status = response.status;
        result.body.clear();
    } else {
        result.error = error;
    }
    return result;
}

struct QueryRoute {
    const char* path;
    Timeouts timeouts;
    const char* failedText;
    const char* parsePrefix;
};

constexpr QueryRoute kHealthRoute{"/health", kShortTimeouts, "GET /health failed",
                                  "GET /health parse: "};
constexpr QueryRoute kStateRoute{"/state", kShortTimeouts, "GET /state failed",
                                 "GET /state parse: "};
constexpr QueryRoute kSettingsRoute{"/settings", kMediumTimeouts, "GET /settings failed",
                                    "GET /settings parse: "};
constexpr QueryRoute kDevicesRoute{"/devices", kMediumTimeouts, "GET /devices failed",
                                   "GET /devices parse: "};
constexpr QueryRoute kLevelRoute{"/telemetry/level", kShortTimeouts, "GET /telemetry/level failed",
                                 "GET /telemetry/level parse: "};
constexpr QueryRoute kProgressRoute{"/training/progress", kShortTimeouts,
                                    "GET /training/progress failed",
                                    "GET /training/progress parse: "};

template <typename Record, typename Reader>
std::optional<Record> runQuery(const std::string& host, int port, bool& connected,
                               std::string& lastError, const QueryRoute& route, Reader read) {
    const Exchange reply =
        exchange(host, port, route.timeouts, "GET", route.path, nullptr, AnswerBody::Read);
    if (!reply.answered) {
        lastError = route.failedText;
        connected = false;
        return std::nullopt;
    }
    if (reply.status != 200) {
        lastError = route.failedText;
        return std::nullopt;
    }
    try {
        return read(json::parse(reply.body));
    } catch (const json::exception& failure) {
        lastError = std::string(route.parsePrefix) + failure.what();
        return std::nullopt;
    }
}

std::optional<std::string> stringMember(const json& document, const char* key) {
    if (document.contains(key) && document.at(key).is_string()) {
        return document.at(key).get<std::string>();
    }
    return std::nullopt;
}

bool hasObjectMember(const json& document, const char* key) {
    return document.contains(key) && document.at(key).is_object();
}

HealthStatus readHealth(const json& document) {
    HealthStatus health;
    health.reachable = true;
    health.driverDetectionActive = document.value("driver_detection_active", false);
    health.driverTrainingActive = document.value("driver_training_active", false);
    health.driverAudioEnabled = document.value("driver_audio_enabled", false);
    health.driverVersion = document.value("driver_version", std::string());
    return health;
}

DriverState readState(const json& document) {
    DriverState state;
    state.driverLoaded = document.value("driver_loaded", false);
    state.steamvrRunning = document.value("steamvr_running", false);
    state.detectionState = document.value("detection_state", std::string("idle"));
    if (document.contains("last_trigger_at")) {
        state.lastTriggerAt = parseIsoTimestamp(document.at("last_trigger_at"));
    }
    state.lastError = stringMember(document, "last_error");
    state.audioDeviceId = document.value("audio_device_id", std::string());
    state.audioDeviceState = document.value("audio_device_state", std::string("ok"));
    return state;
}

std::vector<DeviceInfo> readDevices(const json& document) {
    std::vector<DeviceInfo> devices;
    if (document.contains("devices") && document.at("devices").is_array()) {
        const json& list = document.at("devices");
        devices.reserve(list.size());
        for (const json& element : list) {
            DeviceInfo device;
            device.id = element.value("id", std::string());
            device.name = element.value("name", std::string());
            device.isDefault = element.value("isDefault", false);
            devices.push_back(std::move(device));
        }
    }
    return devices;
}

TelemetryLevel readLevel(const json& document) {
    TelemetryLevel level;
    level.rmsNormalized = document.value("rms_normalized", 0.0f);
    level.dbfs = document.value("dbfs", -60.0f);
    return level;
}

ThresholdsPreview readPreview(const json& document) {
    ThresholdsPreview preview;
    preview.sensitivity = document.value("sensitivity", 0.0f);
    preview.energyThreshold = document.value("energy_threshold", 0.0f);
    if (hasObjectMember(document, "spectral_profile_summary")) {
        const json& summary = document.at("spectral_profile_summary");
        preview.spectralProfile.mean = summary.value("mean", 0.0f);
        preview.spectralProfile.stddev = summary.value("stddev", 0.0f);
        preview.spectralProfile.size = summary.value("size", std::uint64_t{0});
    }
    return preview;
}

TrainingProgress readProgress(const json& document) {
    TrainingProgress progress;
    progress.samplesCollected = document.value("samples_collected", std::uint64_t{0});
    progress.target = document.value("target", std::uint64_t{100});
    progress.state = document.value("state", std::string("idle"));
    progress.lastError = stringMember(document, "last_error");
    if (hasObjectMember(document, "thresholds_preview")) {
        progress.thresholdsPreview = readPreview(document.at("thresholds_preview"));
    }
    return progress;
}

struct ErrorBody {
    std::optional<std::string> first;
    std::optional<std::string> reason;
};

ErrorBody readErrorBody(const std::string& body, const char* firstKey) {
    ErrorBody fields;
    try {
        const json document = json::parse(body);
        if (document.is_object()) {
            fields.first = stringMember(document, firstKey);
            fields.reason = stringMember(document, "reason");
        }
    } catch (const json::exception&) {
        return ErrorBody{};
    }
    return fields;
}

// A Config holds only strings that came from parsed JSON, but a stray invalid byte must not turn
// into an exception out of a command: such bytes are sent as U+FFFD instead.
std::string compactDump(const json& document) {
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

struct TrainingRoute {
    const char* path;
    const char* name;
    Timeouts timeouts;
    bool readsRejection;    // 400 and 409 answers carry the driver's reason
    bool readsUnavailable;  // 503 answers carry the driver's reason
};

constexpr TrainingRoute kStartRoute{"/training/start", "POST /training/start", kMediumTimeouts,
                                    true, true};
constexpr TrainingRoute kFinalizeRoute{"/training/finalize", "POST /training/finalize",
                                       kFinalizeTimeouts, true, false};
constexpr TrainingRoute kCancelRoute{"/training/cancel", "POST /training/cancel", kMediumTimeouts,
                                     false, false};
constexpr TrainingRoute kRecomputeRoute{"/training/recompute", "POST /training/recompute",
                                        kMediumTimeouts, true, false};

TrainingResult runTrainingCommand(const std::string& host, int port, std::string& lastError,
                                  const TrainingRoute& route, const std::string& body) {
    TrainingResult result;
    const Exchange reply =
        exchange(host, port, route.timeouts, "POST", route.path, &body, AnswerBody::Read);
    const std::string name = route.name;
    if (!reply.answered) {
        result.status = reply.error == httplib::Error::Connection ? CommandStatus::NotConnected
                                                                  : CommandStatus::Failed;
        lastError = name + ": transport error";
        return result;
    }
    if (reply.status == 200) {
        result.status = CommandStatus::Ok;
        return result;
    }
    // The answers whose body carries the driver's own reason.
    const auto explained = [&](CommandStatus status, const char* firstKey, const char* text) {
        result.status = status;
        ErrorBody fields = readErrorBody(reply.body, firstKey);
        result.detail = std::move(fields.first);
        result.reason = std::move(fields.reason);
        lastError = name + text;
        return result;
    };
    if (route.readsRejection && reply.status == 400)
        return explained(CommandStatus::ValidationRejected, "field", ": 400 validation rejected");
    if (route.readsRejection && reply.status == 409)
        return explained(CommandStatus::Conflict, "error", ": 409 conflict");
    if (route.readsUnavailable && reply.status == 503)
        return explained(CommandStatus::Failed, "error", ": 503 service unavailable");
    result.status = CommandStatus::Failed;
    lastError = name + ": HTTP " + std::to_string(reply.status);
    return result;
}

TrainingResult notConnected(std::string& lastError, const TrainingRoute& route) {
    TrainingResult result;
    result.status = CommandStatus::NotConnected;
    lastError = std::string(route.name) + ": not connected";
    return result;
}

}  // namespace

DriverApi::DriverApi(const std::string& host, int portMin, int portMax)
    : host(host), portMin(portMin), portMax(portMax) {
    common::debug("DriverApi created (host: ", host, ", ports: ", portMin, "-", portMax, ")");
}

DriverApi::~DriverApi() {
    disconnect();
}

ConnectResult DriverApi::connect() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    if (connected) {
        return ConnectResult::Connected;
    }
    common::info("Connecting to Quorin driver...");
    bool anySlow = false;
    for (int candidate = portMin; candidate <= portMax; ++candidate) {
        common::debug("Trying port ", candidate, "...");
        const Exchange reply =
            exchange(host, candidate, kProbeTimeouts, "GET", "/health", nullptr, AnswerBody::Ignore);
        if (reply.answered && reply.status == 200) {
            port = candidate;
            connected = true;
            common::info("Connected to Quorin driver on port ", candidate);
            return ConnectResult::Connected;
        }
        if (reply.answered) {
            anySlow = true;
        } else if (reply.error != httplib::Error::Connection &&
                   reply.error != httplib::Error::ConnectionTimeout) {
            anySlow = true;
        }
    }
    if (anySlow) {
        lastError = "Driver responded slowly (timeout) on at least one port";
        common::warn(lastError);
        return ConnectResult::Timeout;
    }
    lastError = "Driver not listening on any port (ECONNREFUSED on all ports)";
    common::warn(lastError);
    return ConnectResult::NotFound;
}

void DriverApi::disconnect() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    if (!connected) {
        return;
    }
    common::info("Disconnecting from Quorin driver");
    connected = false;
    port = 0;
}

bool DriverApi::isConnected() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    return connected;
}

int DriverApi::getPort() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    return port;
}

std::string DriverApi::getLastError() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    return lastError;
}

bool DriverApi::ensureConnected() {
    return connected || connect() == ConnectResult::Connected;
}

bool DriverApi::getStatus() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    if (!ensureConnected()) {
        return false;
    }
    const Exchange reply =
        exchange(host, port, kLongTimeouts, "GET", "/status", nullptr, AnswerBody::Ignore);
    if (reply.answered && reply.status == 200) {
        return true;
    }
    lastError = "Status check failed";
    connected = false;
    return false;
}

bool DriverApi::isDetectionActive() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDetectionProbe < std::chrono::milliseconds(1000)) {
        return detectionActiveCached;
    }
    if (!connected || port == 0) {
        detectionActiveCached = false;
        lastDetectionProbe = now;
        return false;
    }
    const Exchange reply =
        exchange(host, port, kLongTimeouts, "GET", "/health", nullptr, AnswerBody::Read);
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

std::optional<HealthStatus> DriverApi::getHealth() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    if (!ensureConnected()) {
        return std::nullopt;
    }
    return runQuery<HealthStatus>(host, port, connected, lastError, kHealthRoute, readHealth);
}

std::optional<DriverState> DriverApi::getState() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    if (!ensureConnected()) {
        return std::nullopt;
    }
    return runQuery<DriverState>(host, port, connected, lastError, kStateRoute, readState);
}

std::optional<core::Config> DriverApi::getSettings() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    if (!ensureConnected()) {
        return std::nullopt;
    }
    return runQuery<core::Config>(host, port, connected, lastError, kSettingsRoute,
                                  [](const json& document) { return settingsFromJson(document); });
}

std::optional<std::vector<DeviceInfo>> DriverApi::getDevices() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    if (!ensureConnected()) {
        return std::nullopt;
    }
    return runQuery<std::vector<DeviceInfo>>(host, port, connected, lastError, kDevicesRoute,
                                             readDevices);
}

std::optional<TelemetryLevel> DriverApi::getTelemetryLevel() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    if (!ensureConnected()) {
        return std::nullopt;
    }
    return runQuery<TelemetryLevel>(host, port, connected, lastError, kLevelRoute, readLevel);
}

std::optional<TrainingProgress> DriverApi::getTrainingProgress() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    if (!ensureConnected()) {
        return std::nullopt;
    }
    return runQuery<TrainingProgress>(host, port, connected, lastError, kProgressRoute,
                                      readProgress);
}

PutSettingsResult DriverApi::putSettings(const core::Config& config) {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    PutSettingsResult result;
    if (!ensureConnected()) {
        result.status = CommandStatus::NotConnected;
        lastError = "PUT /settings: not connected";
        return result;
    }
    const std::string body = compactDump(settingsToJson(config));
    const Exchange reply =
        exchange(host, port, kMediumTimeouts, "PUT", "/settings", &body, AnswerBody::Read);
    if (!reply.answered) {
        if (reply.error == httplib::Error::Connection) {
            result.status = CommandStatus::NotConnected;
            lastError = "PUT /settings: connection refused";
        } else {
            result.status = CommandStatus::Failed;
            lastError = "PUT /settings: transport error";
        }
        return result;
    }
    if (reply.status == 200) {
        result.status = CommandStatus::Ok;
        return result;
    }
    if (reply.status == 400) {
        result.status = CommandStatus::ValidationRejected;
        ErrorBody fields = readErrorBody(reply.body, "field");
        result.field = std::move(fields.first);
        result.reason = std::move(fields.reason);
        lastError = "PUT /settings: 400 validation rejected";
        return result;
    }
    result.status = CommandStatus::Failed;
    lastError = "PUT /settings: HTTP " + std::to_string(reply.status);
    return result;
}

bool DriverApi::clearError() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    if (!ensureConnected()) {
        lastError = "POST /state/clear-error: not connected";
        return false;
    }
    const std::string body;
    const Exchange reply = exchange(host, port, kShortTimeouts, "POST", "/state/clear-error",
                                    &body, AnswerBody::Ignore);
    if (reply.answered && reply.status == 200) {
        return true;
    }
    lastError = "POST /state/clear-error failed";
    return false;
}

TrainingResult DriverApi::startTraining() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    if (!ensureConnected()) {
        return notConnected(lastError, kStartRoute);
    }
    return runTrainingCommand(host, port, lastError, kStartRoute, std::string());
}

TrainingResult DriverApi::finalizeTraining(bool confirm, std::optional<float> sensitivity,
                                           std::optional<float> threshold) {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    if (!ensureConnected()) {
        return notConnected(lastError, kFinalizeRoute);
    }
    json body;
    body["confirm"] = confirm;
    if (sensitivity) {
        body["sensitivity"] = static_cast<double>(*sensitivity);
    }
    if (threshold) {
        body["threshold"] = static_cast<double>(*threshold);
    }
    return runTrainingCommand(host, port, lastError, kFinalizeRoute, compactDump(body));
}

TrainingResult DriverApi::cancelTraining() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    if (!ensureConnected()) {
        return notConnected(lastError, kCancelRoute);
    }
    return runTrainingCommand(host, port, lastError, kCancelRoute, std::string());
}

TrainingResult DriverApi::recomputeThresholds(float sensitivity) {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    if (!ensureConnected()) {
        return notConnected(lastError, kRecomputeRoute);
    }
    json body;
    body["sensitivity"] = static_cast<double>(sensitivity);
    return runTrainingCommand(host, port, lastError, kRecomputeRoute, compactDump(body));
}

DebugTriggerResult DriverApi::debugTrigger() {
    std::lock_guard<std::recursive_mutex> lock(callMutex);
    DebugTriggerResult result;
    if (!connected) {
        const ConnectResult outcome = connect();
        if (outcome == ConnectResult::NotFound || outcome == ConnectResult::OtherError) {
            result.status = DebugTriggerStatus::ConnectionRefused;
            return result;
        }
    }
    const std::string body;
    const Exchange reply =
        exchange(host, port, kShortTimeouts, "POST", "/debug/trigger", &body, AnswerBody::Ignore);
    if (reply.answered) {
        result.status =
            reply.status == 200 ? DebugTriggerStatus::Ok : DebugTriggerStatus::HttpError;
    } else {
        result.status = reply.error == httplib::Error::Connection
                            ? DebugTriggerStatus::ConnectionRefused
                            : DebugTriggerStatus::HttpError;
    }
    return result;
}

std::unique_ptr<IDriverApi> createDriverApi(const std::string& host, int portMin, int portMax) {
    return std::make_unique<DriverApi>(host, portMin, portMax);
}

std::optional<std::chrono::system_clock::time_point> parseIsoTimestamp(const json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    std::tm parts{};
    std::istringstream text(value.get_ref<const std::string&>());
    text >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
    if (text.fail()) {
        return std::nullopt;
    }
    // The closing "Z" is checked by hand: mingw's std::get_time lets a text end where it belongs.
    if (text.get() != 'Z') {
        return std::nullopt;
    }
    const std::time_t seconds = _mkgmtime(&parts);
    if (seconds == -1) {
        return std::nullopt;
    }
    // system_clock counts nanoseconds in 64 bits; a later time would overflow into a wrong one.
    constexpr auto kLatest =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max());
    if (seconds > kLatest.count()) {
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(seconds);
}

}  // namespace quorin::steamvr
