#pragma once

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace quorin::steamvr {

// The document of the driver's /settings route: the settings the client shares with the driver,
// without the audio device and the last-trained time, and read without any validation.
nlohmann::json settingsToJson(const core::Config& config);

// Throws the JSON library's type error for a document that is not an object or a member of the
// wrong type; never returns a partial record.
core::Config settingsFromJson(const nlohmann::json& document);

}  // namespace quorin::steamvr
