/*
 * Turns the driver's JSON answers into the records declared in driver_records.h and reads the
 * driver's time stamps. nlohmann's get<T>() finds the from_json hooks, so devicesFromJson and the
 * TrainingProgress hook reach DeviceInfo and ThresholdsPreview through them. DriverState takes its
 * trigger time from parseIsoTimestamp. A missing key falls back to a fixed default through
 * value(), but a present key of the wrong type throws. readErrorBody is the only function here
 * that catches, and it turns any JSON error into an empty ErrorBody.
 */
#include "steamvr/driver_records_json.h"

#include <cstdint>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json/json_member.h"

namespace quorin::steamvr {

using nlohmann::json;

namespace {

// Gives the member only when it exists and holds a string. A null, a number or an absent key gives
// nullopt instead of the type error that value() would throw, so a "last_error": null reads as no
// error.
std::optional<std::string> stringMember(const json& document, const char* key) {
    if (document.contains(key) && document.at(key).is_string()) {
        return document.at(key).get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

// Every hook sets every member, so that what it gives does not depend on the record it was handed.

void from_json(const json& document, HealthStatus& health) {
    // Nothing in the document sets this flag; having a document to read at all means the driver
    // answered.
    health.reachable = true;
    health.driverDetectionActive = document.value("driver_detection_active", false);
    health.driverTrainingActive = document.value("driver_training_active", false);
    health.driverAudioEnabled = document.value("driver_audio_enabled", false);
    health.driverVersion = document.value("driver_version", std::string());
}

void from_json(const json& document, DriverState& state) {
    state.driverLoaded = document.value("driver_loaded", false);
    state.steamvrRunning = document.value("steamvr_running", false);
    state.detectionState = document.value("detection_state", std::string("idle"));
    // A present but unusable time, such as a number or a text with fractional seconds, gives
    // nullopt instead of throwing as the value() members do.
    state.lastTriggerAt = document.contains("last_trigger_at")
                              ? parseIsoTimestamp(document.at("last_trigger_at"))
                              : std::nullopt;
    state.lastError = stringMember(document, "last_error");
    state.audioDeviceId = document.value("audio_device_id", std::string());
    state.audioDeviceState = document.value("audio_device_state", std::string("ok"));
}

void from_json(const json& document, DeviceInfo& device) {
    device.id = document.value("id", std::string());
    device.name = document.value("name", std::string());
    device.isDefault = document.value("isDefault", false);
}

void from_json(const json& document, TelemetryLevel& level) {
    level.rmsNormalized = document.value("rms_normalized", 0.0f);
    // When either key is missing, rmsNormalized falls back to 0 and dbfs to -60.
    level.dbfs = document.value("dbfs", -60.0f);
}

void from_json(const json& document, ThresholdsPreview& preview) {
    preview.sensitivity = document.value("sensitivity", 0.0f);
    preview.energyThreshold = document.value("energy_threshold", 0.0f);
    // Reset before the optional summary, so a preview that is reused cannot keep an old mean,
    // stddev or size when the new document has no summary object.
    preview.spectralProfile = {};
    if (platform::isObjectMember(document, "spectral_profile_summary")) {
        const json& summary = document.at("spectral_profile_summary");
        preview.spectralProfile.mean = summary.value("mean", 0.0f);
        preview.spectralProfile.stddev = summary.value("stddev", 0.0f);
        preview.spectralProfile.size = summary.value("size", std::uint64_t{0});
    }
}

void from_json(const json& document, TrainingProgress& progress) {
    progress.samplesCollected = document.value("samples_collected", std::uint64_t{0});
    progress.target = document.value("target", std::uint64_t{100});
    progress.state = document.value("state", std::string("idle"));
    progress.lastError = stringMember(document, "last_error");
    // Cleared first and filled only from an object. A "thresholds_preview": null therefore leaves
    // the preview empty instead of throwing.
    progress.thresholdsPreview.reset();
    if (platform::isObjectMember(document, "thresholds_preview")) {
        // Runs the ThresholdsPreview hook above, so a member of the wrong type inside the preview
        // throws out of this hook too.
        progress.thresholdsPreview = document.at("thresholds_preview").get<ThresholdsPreview>();
    }
}

std::vector<DeviceInfo> devicesFromJson(const json& document) {
    std::vector<DeviceInfo> devices;
    // A missing or non-array "devices" gives an empty list. An element that is not an object
    // throws from get<DeviceInfo>(), and then no list is returned at all.
    if (document.contains("devices") && document.at("devices").is_array()) {
        const json& list = document.at("devices");
        devices.reserve(list.size());
        for (const json& element : list) {
            devices.push_back(element.get<DeviceInfo>());
        }
    }
    return devices;
}

ErrorBody readErrorBody(const std::string& body, const char* firstKey) {
    ErrorBody fields;
    try {
        const json document = json::parse(body);
        // A body that parses to an array or a bare string leaves both fields empty; stringMember
        // never throws, so only json::parse can reach the catch.
        if (document.is_object()) {
            fields.first = stringMember(document, firstKey);
            fields.reason = stringMember(document, "reason");
        }
    } catch (const json::exception&) {
        // Any parse error gives both fields empty, never a half-filled body.
        return ErrorBody{};
    }
    return fields;
}

// A Config holds only strings that came from parsed JSON, but a stray invalid byte must not turn
// into an exception out of a command: such bytes are sent as U+FFFD instead.
std::string compactDump(const json& document) {
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::chrono::system_clock::time_point> parseIsoTimestamp(const json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    std::tm parts{};
    std::istringstream text(value.get_ref<const std::string&>());
    // The text must follow this pattern exactly. Fractional seconds or an offset such as +01:00
    // put something other than 'Z' after the seconds, so the check below rejects them.
    text >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
    if (text.fail()) {
        return std::nullopt;
    }
    // The closing "Z" is checked by hand: mingw's std::get_time lets a text end where it belongs.
    if (text.get() != 'Z') {
        return std::nullopt;
    }
    // _mkgmtime reads the fields as UTC, where mktime would apply the local zone, and it returns
    // -1 when it cannot convert them.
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
