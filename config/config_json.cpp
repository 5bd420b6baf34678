/*
 * Implements the nlohmann::json conversion hooks for the settings record. Writing hands each
 * section to the writer's ToJson functions; reading goes key by key through the reader's helpers,
 * so a partial or mistyped document leaves the other fields with the values they held before. The
 * Config reader visits a section only when its key holds a JSON object and passes it to that
 * section's own from_json.
 */
#include "config/config.h"

#include <nlohmann/json.hpp>

#include "config/config_reader.h"
#include "config/config_writer.h"
#include "platform/json/json_member.h"

namespace quorin::core {

namespace {

void takeWideString(const json& document, const char* key, std::wstring& field) {
    const json* member = findMember(document, key);
    std::wstring wide;
    // The field changes only for a string that utf8ToWide accepts; otherwise it keeps its old
    // value rather than becoming empty.
    if (member != nullptr && member->is_string() && utf8ToWide(member->get_ref<const std::string&>(), wide)) {
        field = std::move(wide);
    }
}

// Saturated: converted straight to int, a larger integer would keep only its low 32 bits.
void takeInt(const json& document, const char* key, int& field) {
    // The current value is the fallback, so a missing key leaves the field unchanged.
    field = saturateToInt(getIntOr(document, key, field));
}

const json* sectionOrNull(const json& document, const char* key) {
    // A key holding a non-object, e.g. "audio": 5, gives null, and the section keeps its values.
    return platform::isObjectMember(document, key) ? &*document.find(key) : nullptr;
}

}  // namespace

void to_json(json& document, const AudioConfig& audio) {
    document = audioToJson(audio);
}

void from_json(const json& document, AudioConfig& audio) {
    takeWideString(document, "deviceNamePattern", audio.deviceNamePattern);
    takeWideString(document, "deviceId", audio.deviceId);
    takeInt(document, "bufferSizeMs", audio.bufferSizeMs);
}

void to_json(json& document, const DetectionConfig& detection) {
    document = detectionToJson(detection);
}

void from_json(const json& document, DetectionConfig& detection) {
    detection.sensitivity = getFloatOr(document, "sensitivity", detection.sensitivity);
    takeInt(document, "minDurationMs", detection.minDurationMs);
    takeInt(document, "cooldownMs", detection.cooldownMs);
    takeInt(document, "fftSize", detection.fftSize);
}

void to_json(json& document, const SteamVRConfig& steamvr) {
    document = steamvrToJson(steamvr);
}

void from_json(const json& document, SteamVRConfig& steamvr) {
    steamvr.dashboardClickEnabled = getBoolOr(document, "dashboardClickEnabled", steamvr.dashboardClickEnabled);
    // The old string is moved in as the fallback and the result assigned back, so the field ends
    // with either the document's string or that fallback.
    steamvr.customActionBinding =
        getStringOr(document, "customActionBinding", std::move(steamvr.customActionBinding));
}

void to_json(json& document, const TrainingConfig& training) {
    document = trainingToJson(training);
}

void from_json(const json& document, TrainingConfig& training) {
    training.dataFile = getStringOr(document, "dataFile", std::move(training.dataFile));
    const json* stamp = findMember(document, "lastTrainedTimestamp");
    if (stamp == nullptr) {
        return;
    }
    // An explicit null clears the time stamp, while a missing key or a value timePointFromSeconds
    // rejects keeps it.
    if (stamp->is_null()) {
        training.lastTrainedTimestamp.reset();
    } else if (const auto time = timePointFromSeconds(*stamp)) {
        training.lastTrainedTimestamp = time;
    }
}

void to_json(json& document, const Config& config) {
    document = configToJson(config);
}

void from_json(const json& document, Config& config) {
    // The version goes through takeInt too, so a number beyond int saturates instead of keeping
    // its low 32 bits.
    takeInt(document, "version", config.version);
    if (const json* audio = sectionOrNull(document, "audio")) {
        from_json(*audio, config.audio);
    }
    if (const json* detection = sectionOrNull(document, "detection")) {
        from_json(*detection, config.detection);
    }
    if (const json* steamvr = sectionOrNull(document, "steamvr")) {
        from_json(*steamvr, config.steamvr);
    }
    if (const json* training = sectionOrNull(document, "training")) {
        from_json(*training, config.training);
    }
    config.shownTrayNotification = getBoolOr(document, "shownTrayNotification", config.shownTrayNotification);
}

}  // namespace quorin::core
