// The client's settings record: defaults, sections and the JSON conversion hooks.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quorin::core {

struct AudioConfig {
    std::wstring deviceNamePattern = L"Korvel";
    // Empty while no device has been chosen.
    std::wstring deviceId;
    int bufferSizeMs = 10;
};

struct DetectionConfig {
    // 0x3F333333, the single-precision value nearest 0.7.
    float sensitivity = 0.7f;
    int minDurationMs = 300;
    int cooldownMs = 300;
    int fftSize = 2048;
};

struct SteamVRConfig {
    bool dashboardClickEnabled = true;
    std::string customActionBinding;
};

struct TrainingConfig {
    std::string dataFile = "training_data.bin";
    std::optional<std::chrono::system_clock::time_point> lastTrainedTimestamp;
};

// Ranges are applied only when config.json is read; a record built in memory holds whatever was
// put into it.
struct Config {
    int version = 1;
    AudioConfig audio;
    DetectionConfig detection;
    SteamVRConfig steamvr;
    TrainingConfig training;
    bool shownTrayNotification = false;
};

// The same JSON form as config.json, without validation or messages: a value is stored only when
// its key is present and of the right type, otherwise the field keeps its value.
void to_json(nlohmann::json& document, const AudioConfig& audio);
void from_json(const nlohmann::json& document, AudioConfig& audio);
void to_json(nlohmann::json& document, const DetectionConfig& detection);
void from_json(const nlohmann::json& document, DetectionConfig& detection);
void to_json(nlohmann::json& document, const SteamVRConfig& steamvr);
void from_json(const nlohmann::json& document, SteamVRConfig& steamvr);
void to_json(nlohmann::json& document, const TrainingConfig& training);
void from_json(const nlohmann::json& document, TrainingConfig& training);
void to_json(nlohmann::json& document, const Config& config);
void from_json(const nlohmann::json& document, Config& config);

}  // namespace quorin::core
