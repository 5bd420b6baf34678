/*
 * Builds the notices the window shows: a health banner chosen from the driver's state, and a
 * version banner from comparing client and driver versions. It also provides a process check with
 * a small cache. isProcessRunning keeps up to four recent answers under a mutex and scans for
 * processes outside that lock.
 */
#include "client/notices.h"

#include <windows.h>
#include <tlhelp32.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <wchar.h>

namespace quorin::apps {

std::optional<Banner> healthBanner;
bool versionChecked = false;
std::optional<Banner> versionBanner;

namespace {

// One remembered answer: the executable name as it was passed in, whether that process was
// running, and when the answer stops being used.
struct ProcessCacheEntry {
    std::wstring exeName;
    std::chrono::steady_clock::time_point expiresAt{};
    bool running = false;
};

// Once four names are cached, any further name is scanned on every call and never stored; existing
// entries are refreshed but never evicted.
constexpr std::size_t processCacheCapacity = 4;
constexpr std::chrono::seconds processCacheLifetime{2};

std::array<ProcessCacheEntry, processCacheCapacity> processCache;
std::size_t processCacheCount = 0;
std::mutex processCacheMutex;

// Caller holds processCacheMutex.
ProcessCacheEntry* findCachedProcess(const wchar_t* exeName) {
    // The name match here is exact and case-sensitive, unlike the scan, so "VRServer.exe" and
    // "vrserver.exe" take separate slots.
    for (std::size_t i = 0; i < processCacheCount; ++i) {
        if (processCache[i].exeName == exeName) {
            return &processCache[i];
        }
    }
    return nullptr;
}

// Walks a Toolhelp snapshot of all processes, comparing executable names case-insensitively; a
// failed snapshot counts as not running.
bool scanForProcess(const wchar_t* exeName) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return false;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, exeName) == 0) {
            found = true;
            break;
        }
    }
    CloseHandle(snapshot);
    return found;
}

}  // namespace

const std::string& clientVersion() {
    static const std::string version = "1.6.0";
    return version;
}

// When the driver is loaded, the order sets priority: blocked mic, then missing mic, then a
// non-empty driver error; an empty error string gives no banner. When it is not loaded, a running
// SteamVR means the driver is missing; otherwise SteamVR is reported as not running. Neither of
// those two can be dismissed.
std::optional<Banner> computeHealthBanner(const HealthSnapshot& health, const StateSnapshot& state,
                                          bool steamvrRunning) {
    if (health.driverLoaded) {
        if (state.audioStatus == "permission_denied") {
            return Banner{BannerKind::MicBlocked, "Mic access blocked", "Open Windows mic settings",
                          "ms-settings:privacy-microphone", true};
        }
        if (state.audioStatus == "missing") {
            return Banner{BannerKind::MicDisconnected, "Microphone disconnected -- reconnect to resume detection", "",
                          "", true};
        }
        if (state.driverLastError && !state.driverLastError->empty()) {
            return Banner{BannerKind::DriverError, *state.driverLastError, "", "", true};
        }
        return std::nullopt;
    }
    if (steamvrRunning) {
        return Banner{BannerKind::DriverNotInstalled, "Driver not installed -- run installer or enable in SteamVR",
                      "Open SteamVR", "steam://rungameid/250820", false};
    }
    return Banner{BannerKind::SteamVrNotRunning, "SteamVR not running", "", "", false};
}

// Only exact string equality counts as a match, so "1.6" and "1.6.0" are reported as different.
int compareVersions(const std::string& clientVersion, const std::string& driverVersion) {
    if (driverVersion.empty()) {
        return 2;
    }
    return clientVersion == driverVersion ? 0 : 1;
}

std::optional<Banner> computeVersionBanner(const std::string& clientVersion, const std::string& driverVersion) {
    const int comparison = compareVersions(clientVersion, driverVersion);
    if (comparison == 0) {
        return std::nullopt;
    }
    Banner banner;
    banner.kind = BannerKind::VersionMismatch;
    banner.dismissible = true;
    // Example: client "1.6.0" with driver "" gives 2 and the "Driver version unknown" text; driver
    // "1.5.0" gives 1 and "driver v1.5.0 vs client v1.6.0".
    if (comparison == 2) {
        banner.text = "Driver version unknown -- driver predates this client (v" + clientVersion +
                      "). Reinstall recommended.";
    } else {
        banner.text = "Version mismatch -- driver v" + driverVersion + " vs client v" + clientVersion +
                      ". Reinstall recommended.";
    }
    return banner;
}

bool isProcessRunning(const wchar_t* exeName) {
    if (exeName == nullptr) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(processCacheMutex);
        const ProcessCacheEntry* cached = findCachedProcess(exeName);
        // A cached answer is used until two seconds after it was stored, judged by the time taken
        // before locking.
        if (cached != nullptr && now < cached->expiresAt) {
            return cached->running;
        }
    }

    // A slow snapshot must not hold up other callers, so the scan runs unlocked.
    const bool running = scanForProcess(exeName);

    std::lock_guard<std::mutex> lock(processCacheMutex);
    // Another caller may have stored this name while the scan ran unlocked, so the name is looked
    // up again before a new slot is taken. The expiry counts from the time read before the scan.
    if (ProcessCacheEntry* cached = findCachedProcess(exeName)) {
        cached->expiresAt = now + processCacheLifetime;
        cached->running = running;
    } else if (processCacheCount < processCacheCapacity) {
        ProcessCacheEntry& entry = processCache[processCacheCount];
        entry.exeName = exeName;
        entry.expiresAt = now + processCacheLifetime;
        entry.running = running;
        ++processCacheCount;
    }
    return running;
}

}  // namespace quorin::apps
