/*
 * Turns config.json into the manager's record. The file is opened with the Windows API and read
 * whole into memory, and the result is sorted into not opened, too large, failed or read; read
 * text is parsed without exceptions. A file that is too large, not JSON or not a JSON object is
 * backed up and the defaults restored, while a failed read restores the defaults and leaves the
 * file where it is. Otherwise each section reader lays the file's values over the record's current
 * fields, through typed getters that fall back to the field and range rules that clamp or snap it.
 */
#include "config/config_reader.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "config/config_backup.h"
#include "config/config_manager.h"
#include "logging/logger.h"
#include "logging/path_text.h"
#include "platform/json/json_member.h"

namespace quorin::core {

namespace {

// NotOpened is the default, so the empty ConfigFileText that readConfigFile returns means
// CreateFileW refused the file, whether or not it was missing.
enum class ReadOutcome {
    NotOpened,
    TooLarge,
    Failed,
    Read,
};

struct ConfigFileText {
    ReadOutcome outcome = ReadOutcome::NotOpened;
    std::string text;
    // Why a read failed, for the log: the Windows error, or how many bytes arrived.
    std::string failure;
};

ConfigFileText readFailure(const std::string& failure) {
    return {ReadOutcome::Failed, {}, failure};
}

ConfigFileText windowsReadFailure(DWORD error) {
    return readFailure("GetLastError=" + std::to_string(error));
}

// One string sized from the handle's own size holds the only copy of the file; read in binary, so
// the count that arrives can be held against that size.
ConfigFileText readOpenFile(HANDLE file, ReadFileFn read) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        return windowsReadFailure(GetLastError());
    }
    // The limit is checked before any memory is taken for the text.
    if (static_cast<std::uintmax_t>(size.QuadPart) > kConfigFileSizeLimit) {
        return {ReadOutcome::TooLarge, {}, {}};
    }
    std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t received = 0;
    while (received < text.size()) {
        // This fits in unsigned long because the size is at most kConfigFileSizeLimit.
        const auto wanted = static_cast<unsigned long>(text.size() - received);
        unsigned long count = 0;
        if (!read(file, text.data() + received, wanted, count)) {
            return windowsReadFailure(GetLastError());
        }
        // A read of zero bytes is the end of the file: the file was shorter than its size said,
        // and the check below reports it.
        if (count == 0) {
            break;
        }
        received += count;
    }
    // For example, "read 300 of 512 bytes" when the file shrank between GetFileSizeEx and the
    // reads.
    if (received < text.size()) {
        return readFailure("read " + std::to_string(received) + " of " + std::to_string(text.size()) + " bytes");
    }
    // Ctrl-Z ends a file for the C runtime's text mode: a config that an old editor closed with one
    // is read up to it, as a text-mode reader would, rather than set aside as corrupt.
    text.resize(std::min(text.find('\x1A'), text.size()));
    return {ReadOutcome::Read, std::move(text), {}};
}

// The C runtime's share modes for a file opened to read: a file another program holds open for
// writing still reads.
ConfigFileText readConfigFile(const std::filesystem::path& path, ReadFileFn read) {
    // OPEN_EXISTING: a missing file fails here and becomes NotOpened rather than being created.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    ConfigFileText result = readOpenFile(file, read);
    // Closed before any backup: a file open without delete sharing cannot be renamed.
    CloseHandle(file);
    return result;
}

}  // namespace

const json* findMember(const json& section, const char* key) {
    if (!section.is_object()) {
        return nullptr;
    }
    const auto member = section.find(key);
    return member == section.end() ? nullptr : &*member;
}

// The static empty object lets the returned reference outlive the call when the section is absent.
const json& getObjectOr(const json& root, const char* name) {
    static const json emptySection = json::object();
    return platform::isObjectMember(root, name) ? *root.find(name) : emptySection;
}

std::int64_t getIntOr(const json& section, const char* key, std::int64_t fallback) {
    const json* member = findMember(section, key);
    if (member == nullptr) {
        return fallback;
    }
    // Checked before is_number_integer, which also holds for unsigned values. For example,
    // 18446744073709551615 becomes 9223372036854775807, which the range rules then clamp to their
    // upper bound.
    if (member->is_number_unsigned()) {
        constexpr auto signedMax = std::numeric_limits<std::int64_t>::max();
        const auto value = member->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(signedMax) ? signedMax : static_cast<std::int64_t>(value);
    }
    // A number with a fraction, such as 5.5, is not an integer and gives the fallback.
    if (member->is_number_integer()) {
        return member->get<std::int64_t>();
    }
    return fallback;
}

float getFloatOr(const json& section, const char* key, float fallback) {
    const json* member = findMember(section, key);
    // Integers pass too, and are read as doubles.
    if (member == nullptr || !member->is_number()) {
        return fallback;
    }
    const auto value = member->get<double>();
    // Narrowing a double beyond float's range is undefined; infinity is what the range rule expects.
    if (value > std::numeric_limits<float>::max()) {
        return std::numeric_limits<float>::infinity();
    }
    if (value < -std::numeric_limits<float>::max()) {
        return -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

bool getBoolOr(const json& section, const char* key, bool fallback) {
    const json* member = findMember(section, key);
    if (member == nullptr || !member->is_boolean()) {
        return fallback;
    }
    return member->get<bool>();
}

// The fallback is taken by value, so callers move the field in and assign the result back; the
// field never stays moved-from.
std::string getStringOr(const json& section, const char* key, std::string fallback) {
    const json* member = findMember(section, key);
    if (member == nullptr || !member->is_string()) {
        return fallback;
    }
    return member->get<std::string>();
}

std::wstring getWideStringOr(const json& section, const char* key, std::wstring fallback) {
    const json* member = findMember(section, key);
    if (member == nullptr || !member->is_string()) {
        return fallback;
    }
    std::wstring wide;
    if (!utf8ToWide(member->get_ref<const std::string&>(), wide)) {
        common::warn("Config field has invalid UTF-8; using default: ", key);
        return fallback;
    }
    return wide;
}

std::optional<std::chrono::system_clock::time_point> timePointFromSeconds(const json& value) {
    using std::chrono::system_clock;
    if (!value.is_number_integer()) {
        return std::nullopt;
    }
    // The largest whole number of seconds the clock's duration holds, so the conversion below
    // cannot overflow.
    constexpr std::int64_t limit =
        std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
    // An unsigned value above the signed range would come out negative from get<std::int64_t>, so
    // it is refused first.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(limit)) {
        return std::nullopt;
    }
    const auto seconds = value.get<std::int64_t>();
    // The clock counts nanoseconds in 64 bits: seconds past about 2262 would overflow into a garbage time.
    if (seconds > limit || seconds < -limit) {
        return std::nullopt;
    }
    return system_clock::from_time_t(static_cast<std::time_t>(seconds));
}

// For example, 5000000000 becomes 2147483647.
int saturateToInt(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

// The warning prints the value before it is held. For example, an infinite sensitivity from
// getFloatOr comes back as 1.
template <typename T>
T clampWithWarning(T value, T lo, T hi, const char* name) {
    if (value < lo) {
        common::warn("Config ", name, "=", value, " out of range; clamping to ", lo);
        return lo;
    }
    if (value > hi) {
        common::warn("Config ", name, "=", value, " out of range; clamping to ", hi);
        return hi;
    }
    return value;
}

// The template body lives only in this file, so these explicit instantiations are what other files
// link against.
template std::int64_t clampWithWarning<std::int64_t>(std::int64_t, std::int64_t, std::int64_t, const char*);
template float clampWithWarning<float>(float, float, float, const char*);

// For 3000 in [512, 8192], the loop leaves previous at 2048 and current at 4096; 952 is not more
// than 1096, so the result is 2048. For 3072 both gaps are 1024, and the lower power wins.
int snapPowerOfTwo(std::int64_t value, int lo, int hi, const char* name) {
    const int clamped = static_cast<int>(std::clamp<std::int64_t>(value, lo, hi));
    // The value == clamped test sends an out-of-range value such as 100000, which clamps to the
    // power 8192, on to the warning below.
    if (clamped > 0 && (clamped & (clamped - 1)) == 0 && value == clamped) {
        return clamped;
    }
    // Walks the powers from lo upwards: previous ends as the largest power not above clamped, and
    // current as the next one.
    std::int64_t previous = lo;
    std::int64_t current = 2 * static_cast<std::int64_t>(lo);
    while (current <= hi && current <= clamped) {
        previous = current;
        current *= 2;
    }
    std::int64_t result = previous;
    // Rounds up only when the next power lies within hi and is strictly nearer.
    if (current <= hi && (clamped - previous) > (current - clamped)) {
        result = current;
    }
    if (result != value) {
        common::warn("Config ", name, "=", value, " not a power of 2; snapping to ", result);
    }
    return static_cast<int>(result);
}

void readAudioConfig(const json& root, AudioConfig& audio) {
    const json& section = getObjectOr(root, "audio");
    audio.deviceNamePattern = getWideStringOr(section, "deviceNamePattern", std::move(audio.deviceNamePattern));
    audio.deviceId = getWideStringOr(section, "deviceId", std::move(audio.deviceId));
    // The clamp bounds the value to [5, 100] first, so the cast to int cannot lose bits.
    audio.bufferSizeMs = static_cast<int>(
        clampWithWarning<std::int64_t>(getIntOr(section, "bufferSizeMs", audio.bufferSizeMs), 5, 100,
                                       "audio.bufferSizeMs"));
}

void readDetectionConfig(const json& root, DetectionConfig& detection) {
    const json& section = getObjectOr(root, "detection");
    detection.sensitivity = clampWithWarning(getFloatOr(section, "sensitivity", detection.sensitivity), 0.0f,
                                             1.0f, "detection.sensitivity");
    detection.minDurationMs = static_cast<int>(clampWithWarning<std::int64_t>(
        getIntOr(section, "minDurationMs", detection.minDurationMs), 100, 2000, "detection.minDurationMs"));
    detection.cooldownMs = static_cast<int>(clampWithWarning<std::int64_t>(
        getIntOr(section, "cooldownMs", detection.cooldownMs), 100, 2000, "detection.cooldownMs"));
    // Unlike the other fields, a value between two powers is moved to the nearest one instead of
    // being kept.
    detection.fftSize =
        snapPowerOfTwo(getIntOr(section, "fftSize", detection.fftSize), 512, 8192, "detection.fftSize");
}

void readSteamVRConfig(const json& root, SteamVRConfig& steamvr) {
    const json& section = getObjectOr(root, "steamvr");
    steamvr.dashboardClickEnabled = getBoolOr(section, "dashboardClickEnabled", steamvr.dashboardClickEnabled);
    steamvr.customActionBinding =
        getStringOr(section, "customActionBinding", std::move(steamvr.customActionBinding));
}

void readTrainingConfig(const json& root, TrainingConfig& training) {
    const json& section = getObjectOr(root, "training");
    training.dataFile = getStringOr(section, "dataFile", std::move(training.dataFile));
    const json* stamp = findMember(section, "lastTrainedTimestamp");
    // A missing key and an explicit null both clear the timestamp; null is how the writer stores
    // no timestamp.
    if (stamp == nullptr || stamp->is_null()) {
        training.lastTrainedTimestamp.reset();
        return;
    }
    if (const auto time = timePointFromSeconds(*stamp)) {
        training.lastTrainedTimestamp = time;
        return;
    }
    // The timestamp keeps the value it had before the read.
    common::warn("Config training.lastTrainedTimestamp has wrong type; using default");
}

bool readFileFromDisk(void* fileHandle, char* buffer, unsigned long capacity, unsigned long& bytesRead) {
    DWORD count = 0;
    // DWORD and unsigned long are the same 32-bit type on Windows. The count is copied out
    // whatever ReadFile returned.
    const bool read = ReadFile(fileHandle, buffer, capacity, &count, nullptr) != FALSE;
    bytesRead = count;
    return read;
}

bool loadConfigFile(IConfigManager& manager, const std::filesystem::path& path, ReadFileFn read) {
    const std::string pathText = common::pathToUtf8(path);
    const ConfigFileText file = readConfigFile(path, read);
    json root;
    switch (file.outcome) {
    // On this path the record is left untouched, whatever it held before this call.
    case ReadOutcome::NotOpened:
        common::info("No config file at ", pathText, "; using defaults");
        return true;
    case ReadOutcome::Failed:
        // Set aside, a file that is whole on the disk would be lost to every later start over one
        // failed read.
        common::error("Could not read config file (", file.failure, "); keeping it and using defaults: ",
                      pathText);
        manager.resetToDefaults();
        return true;
    case ReadOutcome::TooLarge:
        // Never read, so never parsed.
        root = json(json::value_t::discarded);
        break;
    case ReadOutcome::Read:
        // With allow_exceptions false, bad syntax gives a discarded value instead of a throw. With
        // ignore_comments false, a file that contains comments counts as corrupt.
        root = json::parse(file.text, nullptr, false, false);
        break;
    }
    // Valid JSON that is not an object, such as [1, 2] or 42, is treated as corrupt too.
    if (root.is_discarded() || !root.is_object()) {
        common::warn("Config file corrupted; backing up and using defaults: ", pathText);
        backupCorruptConfig(path);
        manager.resetToDefaults();
        return true;
    }

    Config& record = manager.config();
    // Read only for the log: a missing key gives the record's own version, and record.version is
    // never changed.
    const int onDiskVersion = saturateToInt(getIntOr(root, "version", record.version));
    if (onDiskVersion != record.version) {
        common::info("Config written by version ", onDiskVersion, ", reading on version ", record.version);
    }
    // Each reader overlays its section on the current fields, so a key missing from the file keeps
    // what the record already held.
    readAudioConfig(root, record.audio);
    readDetectionConfig(root, record.detection);
    readSteamVRConfig(root, record.steamvr);
    readTrainingConfig(root, record.training);
    // Unlike the section fields, its fallback is false, not the record's current value.
    record.shownTrayNotification = getBoolOr(root, "shownTrayNotification", false);
    common::info("Loaded config from: ", pathText);
    return true;
}

// Uses the default ReadFileFn, which calls the real ReadFile.
bool ConfigManagerImpl::loadFrom(const std::filesystem::path& path) {
    return loadConfigFile(*this, path);
}

}  // namespace quorin::core
