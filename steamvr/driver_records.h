/*
 * Plain records and status codes that the driver API hands to its callers. Each field has a
 * default, so a value-initialised record is well defined, and the enums carry explicit numbers.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorin::steamvr {

enum class ConnectResult {
    Connected = 0,
    NotFound = 1,
    Timeout = 2,
    OtherError = 3,
};

// Failed is the default status of both command results, so a result that no answer filled in reads
// as a failure.
enum class CommandStatus {
    Ok = 0,
    ValidationRejected = 1,
    NotConnected = 2,
    Failed = 3,
    Conflict = 4,
};

enum class DebugTriggerStatus {
    Ok = 0,
    HttpError = 1,
    ConnectionRefused = 2,
};

struct DebugTriggerResult {
    // A result nobody filled in must not read as a trigger that was sent.
    DebugTriggerStatus status = DebugTriggerStatus::HttpError;
};

struct HealthStatus {
    bool reachable = false;
    bool driverDetectionActive = false;
    bool driverTrainingActive = false;
    bool driverAudioEnabled = false;
    std::string driverVersion;
};

struct DriverState {
    bool driverLoaded = false;
    bool steamvrRunning = false;
    std::string detectionState;
    std::optional<std::chrono::system_clock::time_point> lastTriggerAt;
    std::optional<std::string> lastError;
    std::string audioDeviceId;
    std::string audioDeviceState;
};

struct DeviceInfo {
    std::string id;
    std::string name;
    bool isDefault = false;
};

struct TelemetryLevel {
    float rmsNormalized = 0.0f;
    float dbfs = -60.0f;
};

struct ThresholdsPreview {
    float sensitivity = 0.0f;
    float energyThreshold = 0.0f;
    struct {
        float mean = 0.0f;
        float stddev = 0.0f;
        std::uint64_t size = 0;
    } spectralProfile;
};

struct TrainingProgress {
    std::uint64_t samplesCollected = 0;
    std::uint64_t target = 100;
    std::optional<ThresholdsPreview> thresholdsPreview;
    std::string state;
    std::optional<std::string> lastError;
};

// field and reason come only from the body of a 400 answer and stay empty for every other status.
struct PutSettingsResult {
    CommandStatus status = CommandStatus::Failed;
    std::optional<std::string> field;
    std::optional<std::string> reason;
};

// For routes that read those statuses, detail is the rejected field for a 400 and the error for a
// 409 or 503, with reason beside it; any other status leaves both empty.
struct TrainingResult {
    CommandStatus status = CommandStatus::Failed;
    std::optional<std::string> detail;
    std::optional<std::string> reason;
};

}  // namespace quorin::steamvr
