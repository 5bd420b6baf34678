/*
 * Maps core::Config to and from the nested JSON of the driver's settings route, with one object
 * per section and two top-level scalars. settingsToJson writes every member it handles, so the
 * route always gets a full document. settingsFromJson starts from a default-constructed Config and
 * uses each field as its own fallback. A missing key keeps its default, and a section that is
 * present but not an object is skipped whole. A present key of the wrong type still throws.
 */
#include "steamvr/driver_settings_json.h"

#include "platform/json/json_member.h"

namespace quorin::steamvr {

nlohmann::json settingsToJson(const core::Config& config) {
    nlohmann::json document;
    document["version"] = config.version;

    nlohmann::json audio;
    audio["bufferSizeMs"] = config.audio.bufferSizeMs;
    document["audio"] = std::move(audio);

    nlohmann::json detection;
    // Stored as a double, so the document gets a JSON float built from a double value.
    detection["sensitivity"] = static_cast<double>(config.detection.sensitivity);
    detection["minDurationMs"] = config.detection.minDurationMs;
    detection["cooldownMs"] = config.detection.cooldownMs;
    detection["fftSize"] = config.detection.fftSize;
    document["detection"] = std::move(detection);

    nlohmann::json steamvr;
    steamvr["dashboardClickEnabled"] = config.steamvr.dashboardClickEnabled;
    steamvr["customActionBinding"] = config.steamvr.customActionBinding;
    document["steamvr"] = std::move(steamvr);

    nlohmann::json training;
    training["dataFile"] = config.training.dataFile;
    document["training"] = std::move(training);

    document["shownTrayNotification"] = config.shownTrayNotification;
    return document;
}

core::Config settingsFromJson(const nlohmann::json& document) {
    core::Config config;
    // Every value() passes the current field as its fallback. A document {} therefore returns
    // Config{} unchanged, and {"version": 3} changes only the version.
    config.version = document.value("version", config.version);

    // A section such as "audio": null or "audio": [] fails this check and keeps its defaults
    // instead of throwing.
    if (platform::isObjectMember(document, "audio")) {
        const nlohmann::json& audio = document.at("audio");
        config.audio.bufferSizeMs = audio.value("bufferSizeMs", config.audio.bufferSizeMs);
    }
    if (platform::isObjectMember(document, "detection")) {
        const nlohmann::json& detection = document.at("detection");
        auto& target = config.detection;
        // A sensitivity given as a string throws here, after version and audio have already been
        // read into the local copy, which is then dropped.
        target.sensitivity = detection.value("sensitivity", target.sensitivity);
        target.minDurationMs = detection.value("minDurationMs", target.minDurationMs);
        target.cooldownMs = detection.value("cooldownMs", target.cooldownMs);
        target.fftSize = detection.value("fftSize", target.fftSize);
    }
    if (platform::isObjectMember(document, "steamvr")) {
        const nlohmann::json& steamvr = document.at("steamvr");
        auto& target = config.steamvr;
        target.dashboardClickEnabled =
            steamvr.value("dashboardClickEnabled", target.dashboardClickEnabled);
        target.customActionBinding =
            steamvr.value("customActionBinding", target.customActionBinding);
    }
    if (platform::isObjectMember(document, "training")) {
        const nlohmann::json& training = document.at("training");
        config.training.dataFile = training.value("dataFile", config.training.dataFile);
    }

    config.shownTrayNotification =
        document.value("shownTrayNotification", config.shownTrayNotification);
    return config;
}

}  // namespace quorin::steamvr
