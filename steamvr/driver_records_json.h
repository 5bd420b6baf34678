// The JSON side of the driver's records: the hooks through which nlohmann/json reads each answer
// into its record, the error bodies of the commands, the bodies the commands send, and the driver's
// time stamps. Each hook reads its keys in a fixed order and throws the JSON library's exception
// for a key of the wrong type or a document that is not an object.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "steamvr/driver_records.h"

namespace quorin::steamvr {

// Into a record built from an answer, so `reachable` is set.
void from_json(const nlohmann::json& document, HealthStatus& health);
// Where the driver leaves a state out, "idle" and "ok", not the record's empty defaults.
void from_json(const nlohmann::json& document, DriverState& state);
void from_json(const nlohmann::json& document, DeviceInfo& device);
void from_json(const nlohmann::json& document, TelemetryLevel& level);
void from_json(const nlohmann::json& document, ThresholdsPreview& preview);
void from_json(const nlohmann::json& document, TrainingProgress& progress);

// The answer of GET /devices: its "devices" array in order; no such array is an empty list.
std::vector<DeviceInfo> devicesFromJson(const nlohmann::json& document);

// The strings of an error answer: its first member ("field" or "error") and its "reason". A body
// that is not JSON, or a member that is not a string, leaves them empty; nothing is thrown.
struct ErrorBody {
    std::optional<std::string> first;
    std::optional<std::string> reason;
};
ErrorBody readErrorBody(const std::string& body, const char* firstKey);

// The body of a command: the JSON library's dump without spaces, invalid UTF-8 sent as U+FFFD.
std::string compactDump(const nlohmann::json& document);

// The driver's times are whole-second UTC texts "%Y-%m-%dT%H:%M:%SZ"; anything else, or a time
// the system clock cannot hold, gives no time.
std::optional<std::chrono::system_clock::time_point> parseIsoTimestamp(const nlohmann::json& value);

}  // namespace quorin::steamvr
