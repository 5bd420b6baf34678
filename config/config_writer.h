// Writing the record as config.json: the section writers, the document and the atomic file write.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/windows/durable_file.h"

namespace quorin::core {

nlohmann::json audioToJson(const AudioConfig& audio);
nlohmann::json detectionToJson(const DetectionConfig& detection);
nlohmann::json steamvrToJson(const SteamVRConfig& steamvr);
nlohmann::json trainingToJson(const TrainingConfig& training);
nlohmann::json configToJson(const Config& config);

// Writes the bytes to the target's ".tmp" sibling, flushes it to the disk and then puts that file in
// the target's place in one step. True when the target now holds the bytes; on false the target is
// as it was and no temporary file is left, except when the system's replace failed half-way and
// the temporary could not be moved into place either: it then stays, holding the bytes, and the
// ERROR line names it. `replace` exists for tests (see platform::ReplaceFileFn).
bool writeFileAtomically(const std::filesystem::path& target, const std::string& bytes,
                         platform::ReplaceFileFn replace = platform::replaceFileInPlace);

}  // namespace quorin::core
