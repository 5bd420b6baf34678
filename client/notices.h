#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quorin::apps {

// What the health indicator knew at one moment.
struct HealthSnapshot {
    bool driverLoaded = false;
    bool driverTrainingActive = false;
};

// One consistent copy of the driver's state, taken under the state mutex.
struct StateSnapshot {
    std::string detectionState;
    std::optional<std::string> driverLastError;
    std::string audioStatus;
};

// Kinds of notice; Banner::kind holds one of these as a plain int.
enum BannerKind : int {
    DriverError = 0,
    MicBlocked = 1,
    DriverNotInstalled = 2,
    SteamVrNotRunning = 3,
    MicDisconnected = 5,
    VersionMismatch = 6,
};

struct Banner {
    int kind = BannerKind::DriverError;
    std::string text;
    std::string actionLabel;
    std::string actionUri;
    bool dismissible = false;
};

// Notice slots shared by the health poll and the window; UI thread only.
extern std::optional<Banner> healthBanner;
extern bool versionChecked;
extern std::optional<Banner> versionBanner;

// The version this client compares with the driver's, "1.6.0"; built on
// first use.
const std::string& clientVersion();

std::optional<Banner> computeHealthBanner(const HealthSnapshot& health, const StateSnapshot& state,
                                          bool steamvrRunning);

// 0 equal, 1 different, 2 the driver reported no version.
int compareVersions(const std::string& clientVersion, const std::string& driverVersion);

std::optional<Banner> computeVersionBanner(const std::string& clientVersion, const std::string& driverVersion);

// Whether a process with this executable name runs (case-insensitive); each
// answer is remembered for two seconds for up to four names.
bool isProcessRunning(const wchar_t* exeName);

}  // namespace quorin::apps
