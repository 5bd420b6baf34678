// Writing the record as config.json: the section writers, the document and the atomic file write.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace quorin::core {

nlohmann::json audioToJson(const AudioConfig& audio);
nlohmann::json detectionToJson(const DetectionConfig& detection);
nlohmann::json steamvrToJson(const SteamVRConfig& steamvr);
nlohmann::json trainingToJson(const TrainingConfig& training);
nlohmann::json configToJson(const Config& config);

// Writes the bytes to the target's ".tmp" sibling, flushes it to the disk and then puts that file in
// the target's place in one step. True when the target now holds the bytes; on false the target is as it was (unless the
// system's replacement call itself failed half-way) and no temporary file is left.
bool writeFileAtomically(const std::filesystem::path& target, const std::string& bytes);

}  // namespace quorin::core
