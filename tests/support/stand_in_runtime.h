// SteamVR as the OpenVR SDK's own openvr_api.dll finds it, for tests: the Wine prefix's path
// registry (%LOCALAPPDATA%\openvr\openvrpaths.vrpath) naming a runtime folder whose bin\ holds the
// stand-in runtime core (stand_in_runtime_core.cpp, vrclient_x64.dll). The helpers write the
// registry and the core's script, queue events and read back what the core recorded.
//
// The registry is one file for the whole prefix, read by every OpenVR start-up and by the bindings
// modes: every test that writes it or starts OpenVR takes the ctest lock "openvr_paths".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quorin::test {

// The prefix's path registry, set aside while the object lives: it starts with no registry, and
// what the prefix held before is put back at the end.
class PathRegistry {
public:
    PathRegistry();
    ~PathRegistry();
    PathRegistry(const PathRegistry&) = delete;
    PathRegistry& operator=(const PathRegistry&) = delete;

    // A registry as SteamVR writes it, whose runtime entry is this text (UTF-8), with config and
    // log folders when they are given.
    void writeRuntimeEntry(const std::string& runtimeEntry, const std::filesystem::path& config = {},
                           const std::filesystem::path& log = {});
    void writeBytes(const std::string& bytes);
    void remove();

    const std::filesystem::path& file() const { return path; }

private:
    std::filesystem::path path;
    std::optional<std::string> previous;
    bool createdFolder = false;
};

// How the stand-in runtime answers. Lists of answers go by call count: the n-th call gets the
// n-th entry, and every call after the list's end gets its last entry.
struct StandInRuntimeScript {
    bool hmdPresent = true;
    int initError = 0;
    // False: the core serves no interface even while it runs.
    bool interfaces = true;
    // Event types waiting in the queue when the runtime starts.
    std::vector<std::uint32_t> events;
    std::vector<int> addApplicationManifest;     // default: 0 (VRApplicationError_None)
    std::vector<int> setApplicationAutoLaunch;   // default: 0
    std::vector<int> removeApplicationManifest;  // default: 0
    std::vector<bool> isApplicationInstalled;    // default: true
    // Names for GetApplicationsErrorNameFromEnum (nullopt: a null name); others are
    // standInApplicationErrorName(value).
    std::map<int, std::optional<std::string>> errorNames;
};

// How far the path registry leads towards a runtime core.
enum class RuntimeInstall {
    Complete,              // the registry names a runtime folder whose bin\ holds the core
    NoRegistry,            // there is no openvrpaths.vrpath at all
    MissingRuntimeFolder,  // the registry names a folder that does not exist
    NoBinFolder,           // the runtime folder has no bin\ folder
    NoCoreDll,             // bin\ holds no vrclient_x64.dll
};

// One recorded call: "call" holds its name, the other members its arguments.
using StandInCall = nlohmann::json;

class StandInRuntime {
public:
    explicit StandInRuntime(StandInRuntimeScript script = {}, RuntimeInstall install = RuntimeInstall::Complete);
    StandInRuntime(const StandInRuntime&) = delete;
    StandInRuntime& operator=(const StandInRuntime&) = delete;

    // A new script: the core starts a new session with it (call counts and queue start over), while
    // the record goes on.
    void rescript(StandInRuntimeScript script);
    // Changes what the path registry leads to, keeping the script.
    void install(RuntimeInstall install);
    // Queues one event for the next PollNextEvent, also into another process.
    void queueEvent(std::uint32_t eventType);

    std::vector<StandInCall> record() const;
    // The names of the recorded calls, in order, without the ones listed in `ignored`.
    std::vector<std::string> calls(const std::vector<std::string>& ignored = {}) const;
    std::vector<StandInCall> callsTo(const std::string& name) const;
    int count(const std::string& name) const;

    // The runtime folder the registry names (it may not exist).
    std::filesystem::path runtimeFolder() const { return folder / L"Steam VR"; }
    PathRegistry& registry() { return paths; }

private:
    TempDir folder;
    PathRegistry paths;
    int session = 0;
    std::string scriptText;
};

// A folder holding a copy of quorin.exe with its resources folder, app.vrmanifest and the SDK's
// openvr_api.dll, as a Windows user unpacks the build; the DLL can be swapped for another.
class ClientFolder {
public:
    ClientFolder();
    // Copies `dll` into the folder as openvr_api.dll.
    void putRuntimeDll(const std::filesystem::path& dll);
    // Writes these bytes as openvr_api.dll.
    void putRuntimeDllBytes(const std::string& bytes);
    void removeRuntimeDll();

    const std::filesystem::path& path() const { return folder.path(); }
    std::filesystem::path exe() const { return folder / L"quorin.exe"; }

private:
    TempDir folder;
};

// The texts the stand-in core gives, so that tests can tell a forwarded text from one made by the
// caller.
std::string standInApplicationErrorName(int value);

// UTF-8 text and paths, as the core records them.
std::string utf8(const std::filesystem::path& path);
std::filesystem::path utf8Path(const std::string& text);

// The SDK's openvr_api.dll beside the test executables (and beside build/mingw/quorin.exe), the
// stand-in core, and the openvr_api.dll lacking VR_GetInitToken.
std::filesystem::path sdkOpenVRDll();
std::filesystem::path standInRuntimeCore();
std::filesystem::path openVRDllWithoutInitToken();

}  // namespace quorin::test
