#include "steamvr/driver_api.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <iomanip>
#include <sstream>
#include <utility>

#include <httplib.h>
#include <mstcpip.h>
#include <nlohmann/json.hpp>

#include "logging/logger.h"
#include "steamvr/driver_settings_json.h"

namespace quorin::steamvr {

namespace {

using nlohmann::json;

// The driver's answers are a few hundred bytes; a body past this is refused so that a broken or
// hostile driver cannot make the client allocate without bound.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
// Where only the status is wanted, the body is read just so that an ordinary answer ends cleanly;
// a long one is cut here, since reading a whole megabyte could outlast a probe's short deadline.
constexpr std::size_t kMaxIgnoredAnswerBytes = 64 * 1024;

using Clock = std::chrono::steady_clock;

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

std::chrono::microseconds asDuration(time_t seconds, time_t microseconds) {
    return std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
}

// The socket side of one exchange. cpp-httplib's read timeout bounds each wait for data, not the
// whole answer, so a peer that trickles bytes or sends header after header could hold a request
// for as long as it liked; and under Wine a socket shut down from another thread does not wake a
// wait already in progress. So every wait here is cut short at the exchange's deadline, after
// which reads and writes fail as a timed-out read or write does. The socket does not block while
// the stream holds it: a blocking send of a large body to a peer that reads nothing waits for the
// library's write timeout, past any deadline, so the body goes out in pieces, each one after a
// wait for room that ends at the deadline too.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(socket_t sock, Clock::time_point deadline, std::chrono::microseconds readTimeout,
                   std::chrono::microseconds writeTimeout)
        : sock(sock), deadline(deadline), readTimeout(readTimeout), writeTimeout(writeTimeout) {
        httplib::detail::set_nonblocking(sock, true);
    }

    ~DeadlineStream() override { httplib::detail::set_nonblocking(sock, false); }

    DeadlineStream(const DeadlineStream&) = delete;
    DeadlineStream& operator=(const DeadlineStream&) = delete;

    bool is_readable() const override {
        return waitFor(httplib::detail::select_read, readTimeout);
    }

    bool is_writable() const override {
        return waitFor(httplib::detail::select_write, writeTimeout) &&
               httplib::detail::is_socket_alive(sock);
    }

    ssize_t read(char* ptr, size_t size) override {
        while (bufferedFrom == bufferedTo) {
            if (!is_readable()) {
                return -1;
            }
            const ssize_t received =
                httplib::detail::read_socket(sock, buffer.data(), buffer.size(), 0);
            if (received > 0) {
                bufferedFrom = 0;
                bufferedTo = static_cast<std::size_t>(received);
            } else if (received == 0 || !wouldBlock()) {
                return received;
            }
        }
        const std::size_t count = std::min(size, bufferedTo - bufferedFrom);
        std::memcpy(ptr, buffer.data() + bufferedFrom, count);
        bufferedFrom += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* ptr, size_t size) override {
        const std::size_t piece = std::min(size, kSendPieceBytes);
        while (true) {
            if (!is_writable()) {
                return -1;
            }
            const ssize_t sent = httplib::detail::send_socket(sock, ptr, piece, 0);
            if (sent >= 0 || !wouldBlock()) {
                return sent;
            }
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        httplib::detail::get_remote_ip_and_port(sock, ip, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        httplib::detail::get_local_ip_and_port(sock, ip, port);
    }

    socket_t socket() const override { return sock; }

private:
    // The most one send offers the socket, so that a wait for room comes between pieces.
    static constexpr std::size_t kSendPieceBytes = 64 * 1024;

    static bool wouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

    template <typename Select>
    bool waitFor(Select select, std::chrono::microseconds timeout) const {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const auto wait = std::min(timeout, left);
        return select(sock, static_cast<time_t>(wait.count() / 1000000),
                      static_cast<time_t>(wait.count() % 1000000)) > 0;
    }

    socket_t sock;
    Clock::time_point deadline;
    std::chrono::microseconds readTimeout;
    std::chrono::microseconds writeTimeout;
    std::array<char, 4096> buffer{};
    std::size_t bufferedFrom = 0;
    std::size_t bufferedTo = 0;
};

std::atomic<std::uint64_t> socketsMade{0};

// Windows refuses a connect to a loopback port with no listener only after retransmitting the SYN
// for about two seconds, far past the probe's 100 ms, so an absent driver would read as a slow one
// and a probe would hold its thread for the whole range. Without retransmissions the refusal comes
// at once. A system that does not know the option (Wine, Windows before 8) connects as it always
// did, and says so once. The library's client sets no socket options of its own, so this hook
// replaces nothing.
void askForNoSynRetransmission(socket_t sock) {
    ++socketsMade;
    TCP_INITIAL_RTO_PARAMETERS parameters{TCP_INITIAL_RTO_UNSPECIFIED_RTT,
                                          TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS};
    DWORD returned = 0;
    if (WSAIoctl(sock, SIO_TCP_INITIAL_RTO, &parameters, sizeof(parameters), nullptr, 0, &returned,
                 nullptr, nullptr) == 0) {
        return;
    }
    const int code = WSAGetLastError();
    static std::atomic<bool> refusalLogged{false};
    if (!refusalLogged.exchange(true)) {
        common::debug("SIO_TCP_INITIAL_RTO refused (WSA error ", code,
                      "): refused driver connects may wait out their connect timeout");
    }
}

// The library's client (what httplib::Client wraps) with the route's two timeouts, whose whole
// exchange ends by the connection timeout plus the read timeout, counted from its construction:
// the connection is bounded by its own timeout, and everything after it by a DeadlineStream.
class BoundedClient final : public httplib::ClientImpl {
public:
    BoundedClient(const std::string& host, int port, const Timeouts& timeouts)
        : httplib::ClientImpl(host, port),
          deadline(Clock::now() + asDuration(timeouts.connectSeconds, timeouts.connectMicroseconds) +
                   asDuration(timeouts.readSeconds, timeouts.readMicroseconds)) {
        set_connection_timeout(timeouts.connectSeconds, timeouts.connectMicroseconds);
        set_read_timeout(timeouts.readSeconds, timeouts.readMicroseconds);
        set_socket_options(askForNoSynRetransmission);
    }

protected:
    bool process_socket(const Socket& socket,
                        std::function<bool(httplib::Stream&)> callback) override {
        DeadlineStream stream(socket.sock, deadline,
                              asDuration(read_timeout_sec_, read_timeout_usec_),
                              asDuration(write_timeout_sec_, write_timeout_usec_));
        return callback(stream);
    }

private:
    Clock::time_point deadline;
};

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
    BoundedClient client(host, port, timeouts);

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
    const std::size_t limit =
        answerBody == AnswerBody::Read ? kMaxAnswerBytes : kMaxIgnoredAnswerBytes;
    // A body whose announced length is over the limit is refused before any of it is read:
    // reading up to the limit first would make the outcome depend on how much of it the machine
    // manages to read before the deadline.
    request.response_handler = [&](const httplib::Response& head) {
        if (head.get_header_value_u64("Content-Length") > limit) {
            overLimit = true;
            return false;
        }
        return true;
    };
    request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t,
                                   std::uint64_t) {
        if (size > limit - received) {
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

// A failed request's text for lastError, and whether it lost the connection.
struct Failure {
    std::string text;
    bool connectionLost = false;
};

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
        return read(json::parse(reply.body));
    } catch (const json::exception& parseFailure) {
        failure = Failure{std::string(route.parsePrefix) + parseFailure.what(), false};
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

TrainingResult runTrainingCommand(const std::string& host, int port, const TrainingRoute& route,
                                  const std::string& body, std::optional<Failure>& failure) {
    TrainingResult result;
    const Exchange reply =
        exchange(host, port, route.timeouts, "POST", route.path, &body, AnswerBody::Read);
    const std::string name = route.name;
    if (!reply.answered) {
        result.status = reply.error == httplib::Error::Connection ? CommandStatus::NotConnected
                                                                  : CommandStatus::Failed;
        failure = Failure{name + ": transport error"};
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
        failure = Failure{name + text};
        return result;
    };
    if (route.readsRejection && reply.status == 400)
        return explained(CommandStatus::ValidationRejected, "field", ": 400 validation rejected");
    if (route.readsRejection && reply.status == 409)
        return explained(CommandStatus::Conflict, "error", ": 409 conflict");
    if (route.readsUnavailable && reply.status == 503)
        return explained(CommandStatus::Failed, "error", ": 503 service unavailable");
    result.status = CommandStatus::Failed;
    failure = Failure{name + ": HTTP " + std::to_string(reply.status)};
    return result;
}

const char* const kSlowText = "Driver responded slowly (timeout) on at least one port";
const char* const kNotListeningText =
    "Driver not listening on any port (ECONNREFUSED on all ports)";

}  // namespace

DriverApi::DriverApi(const std::string& host, int portMin, int portMax)
    : host(host), portMin(portMin), portMax(portMax) {
    common::debug("DriverApi created (host: ", host, ", ports: ", portMin, "-", portMax, ")");
}

DriverApi::~DriverApi() {
    disconnect();
}

void DriverApi::recordFailure(const std::string& text, bool connectionLost) {
    std::lock_guard<std::mutex> state(stateMutex);
    lastError = text;
    if (connectionLost) {
        connected = false;
    }
}

DriverApi::ExchangeLock::ExchangeLock(DriverApi& api) : api(api) {
    const std::uint64_t endedBeforeWait = api.probesEnded.load();
    api.exchangeMutex.lock();
    if (api.exchangeDepth++ == 0) {
        api.probesEndedBeforeWait = endedBeforeWait;
    }
}

DriverApi::ExchangeLock::~ExchangeLock() {
    --api.exchangeDepth;
    api.exchangeMutex.unlock();
}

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
    lastProbeOutcome = probe();
    ++probesEnded;
    return lastProbeOutcome;
}

ConnectResult DriverApi::probe() {
    common::info("Connecting to Quorin driver...");
    bool anySlow = false;
    for (int candidate = portMin; candidate <= portMax; ++candidate) {
        common::debug("Trying port ", candidate, "...");
        const Exchange reply =
            exchange(host, candidate, kProbeTimeouts, "GET", "/health", nullptr, AnswerBody::Ignore);
        if (reply.answered && reply.status == 200) {
            {
                std::lock_guard<std::mutex> state(stateMutex);
                port = candidate;
                connected = true;
            }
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
    const char* const text = anySlow ? kSlowText : kNotListeningText;
    recordFailure(text, false);
    common::warn(text);
    return anySlow ? ConnectResult::Timeout : ConnectResult::NotFound;
}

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

bool DriverApi::ensureConnected() {
    return connected || connect() == ConnectResult::Connected;
}

bool DriverApi::getStatus() {
    ExchangeLock lock(*this);
    if (!ensureConnected()) {
        return false;
    }
    const Exchange reply =
        exchange(host, port, kLongTimeouts, "GET", "/status", nullptr, AnswerBody::Ignore);
    if (reply.answered && reply.status == 200) {
        return true;
    }
    recordFailure("Status check failed", true);
    return false;
}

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
    return query<HealthStatus>(kHealthRoute, readHealth);
}

std::optional<DriverState> DriverApi::getState() {
    return query<DriverState>(kStateRoute, readState);
}

std::optional<core::Config> DriverApi::getSettings() {
    return query<core::Config>(kSettingsRoute,
                               [](const json& document) { return settingsFromJson(document); });
}

std::optional<std::vector<DeviceInfo>> DriverApi::getDevices() {
    return query<std::vector<DeviceInfo>>(kDevicesRoute, readDevices);
}

std::optional<TelemetryLevel> DriverApi::getTelemetryLevel() {
    return query<TelemetryLevel>(kLevelRoute, readLevel);
}

std::optional<TrainingProgress> DriverApi::getTrainingProgress() {
    return query<TrainingProgress>(kProgressRoute, readProgress);
}

PutSettingsResult DriverApi::putSettings(const core::Config& config) {
    ExchangeLock lock(*this);
    PutSettingsResult result;
    if (!ensureConnected()) {
        result.status = CommandStatus::NotConnected;
        recordFailure("PUT /settings: not connected", false);
        return result;
    }
    const std::string body = compactDump(settingsToJson(config));
    const Exchange reply =
        exchange(host, port, kMediumTimeouts, "PUT", "/settings", &body, AnswerBody::Read);
    if (!reply.answered) {
        if (reply.error == httplib::Error::Connection) {
            result.status = CommandStatus::NotConnected;
            recordFailure("PUT /settings: connection refused", false);
        } else {
            result.status = CommandStatus::Failed;
            recordFailure("PUT /settings: transport error", false);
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
        recordFailure("PUT /settings: 400 validation rejected", false);
        return result;
    }
    result.status = CommandStatus::Failed;
    recordFailure("PUT /settings: HTTP " + std::to_string(reply.status), false);
    return result;
}

bool DriverApi::clearError() {
    ExchangeLock lock(*this);
    if (!ensureConnected()) {
        recordFailure("POST /state/clear-error: not connected", false);
        return false;
    }
    const std::string body;
    const Exchange reply = exchange(host, port, kShortTimeouts, "POST", "/state/clear-error",
                                    &body, AnswerBody::Ignore);
    if (reply.answered && reply.status == 200) {
        return true;
    }
    recordFailure("POST /state/clear-error failed", false);
    return false;
}

template <typename Route, typename BodyMaker>
TrainingResult DriverApi::trainingCommand(const Route& route, BodyMaker makeBody) {
    ExchangeLock lock(*this);
    if (!ensureConnected()) {
        recordFailure(std::string(route.name) + ": not connected", false);
        TrainingResult notConnected;
        notConnected.status = CommandStatus::NotConnected;
        return notConnected;
    }
    std::optional<Failure> failure;
    TrainingResult result = runTrainingCommand(host, port, route, makeBody(), failure);
    if (failure) {
        recordFailure(failure->text, false);
    }
    return result;
}

TrainingResult DriverApi::startTraining() {
    return trainingCommand(kStartRoute, [] { return std::string(); });
}

TrainingResult DriverApi::finalizeTraining(bool confirm, std::optional<float> sensitivity,
                                           std::optional<float> threshold) {
    return trainingCommand(kFinalizeRoute, [&] {
        json body;
        body["confirm"] = confirm;
        if (sensitivity) {
            body["sensitivity"] = static_cast<double>(*sensitivity);
        }
        if (threshold) {
            body["threshold"] = static_cast<double>(*threshold);
        }
        return compactDump(body);
    });
}

TrainingResult DriverApi::cancelTraining() {
    return trainingCommand(kCancelRoute, [] { return std::string(); });
}

TrainingResult DriverApi::recomputeThresholds(float sensitivity) {
    return trainingCommand(kRecomputeRoute, [&] {
        json body;
        body["sensitivity"] = static_cast<double>(sensitivity);
        return compactDump(body);
    });
}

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

std::uint64_t driverSocketsMade() {
    return socketsMade.load();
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
