// The validating reader of config.json: typed lookups, range rules and section readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/windows/text_conversion.h"

namespace quorin::core {

using json = nlohmann::json;

class IConfigManager;

// The configuration's UTF-16 and UTF-8 conversions, shared with every other subsystem.
using platform::utf8ToWide;
using platform::wideToUtf8;

// The member of that key when the section is an object that has one; otherwise null.
const json* findMember(const json& section, const char* key);

// The named member when the root is an object and the member is one; otherwise one shared empty
// object, so a missing or mistyped section reads like an empty one.
const json& getObjectOr(const json& root, const char* name);

// Each getter returns the fallback unless the section is an object whose member of that key has
// the getter's JSON type. None of them logs a wrong type.
// Integers are read as 64 bits (an unsigned one above the signed range saturates): as int they
// would keep their low 32 bits, and 4294967301 would pass the range rules as 5.
std::int64_t getIntOr(const json& section, const char* key, std::int64_t fallback);
float getFloatOr(const json& section, const char* key, float fallback);
bool getBoolOr(const json& section, const char* key, bool fallback);
std::string getStringOr(const json& section, const char* key, std::string fallback);
// Also returns the fallback, with a warning, when the string is not valid UTF-8.
std::wstring getWideStringOr(const json& section, const char* key, std::wstring fallback);

// The value held to [lo, hi], with a warning naming the field when it was outside. Instantiated for
// std::int64_t and float.
template <typename T>
T clampWithWarning(T value, T lo, T hi, const char* name);

// The power of two in [lo, hi] nearest to the value (the lower one on a tie), with a warning when
// it differs from the value. lo must be a power of two not above hi.
int snapPowerOfTwo(std::int64_t value, int lo, int hi, const char* name);

// The value held to int's range: for the version, which no range rule bounds.
int saturateToInt(std::int64_t value);

// Seconds since 1970-01-01 UTC as a system-clock time; nothing when the value is not an integer or
// lies beyond what the clock can hold.
std::optional<std::chrono::system_clock::time_point> timePointFromSeconds(const json& value);

// Each reads its section of the root into the record's section; a missing or mistyped key keeps
// the field.
void readAudioConfig(const json& root, AudioConfig& audio);
void readDetectionConfig(const json& root, DetectionConfig& detection);
void readSteamVRConfig(const json& root, SteamVRConfig& steamvr);
void readTrainingConfig(const json& root, TrainingConfig& training);

// A config.json the client writes is well under a kilobyte. A larger file was not written by it
// (a damaged disk or a stray tool) and is set aside unread: read and parsed, a file of gigabytes
// would exhaust memory at every start before it could be found corrupt.
inline constexpr std::uintmax_t kConfigFileSizeLimit = 1u << 20;

// Reads up to `capacity` bytes of the open file into the buffer and sets `bytesRead` (0 at the
// end of the file); false, with the reason in GetLastError, when it cannot. The parameter of that
// type exists so tests can make a read fail part way, which a real disk seldom does on demand.
using ReadFileFn = bool (*)(void* fileHandle, char* buffer, unsigned long capacity, unsigned long& bytesRead);

// ReadFile.
bool readFileFromDisk(void* fileHandle, char* buffer, unsigned long capacity, unsigned long& bytesRead);

// Reads and validates the file into the manager's record, through the manager's own operations;
// true on every path. A file that cannot be read whole is left where it is and the defaults are
// used for this run.
bool loadConfigFile(IConfigManager& manager, const std::filesystem::path& path,
                    ReadFileFn read = readFileFromDisk);

}  // namespace quorin::core
