// Drives the fake OpenVR runtime DLL (fake_openvr_runtime.cpp, built as openvr_api.dll beside the
// test executables): writes its script, names it through the environment of this process (and so
// of the programs it starts), queues events and reads back what the fake recorded.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quorin::test {

// How the fake runtime answers. Lists of answers go by call count: the n-th call gets the n-th
// entry, and every call after the list's end gets its last entry.
struct FakeOpenVRScript {
    bool runtimeInstalled = true;
    bool hmdPresent = true;
    int initError = 0;
    // False: VR_GetGenericInterface serves no interface even while the runtime runs.
    bool interfaces = true;
    // Event types waiting in the queue when the runtime starts.
    std::vector<std::uint32_t> events;
    std::vector<int> addApplicationManifest;     // default: 0 (VRApplicationError_None)
    std::vector<int> setApplicationAutoLaunch;   // default: 0
    std::vector<int> removeApplicationManifest;  // default: 0
    std::vector<bool> isApplicationInstalled;    // default: true
    // Names for GetApplicationsErrorNameFromEnum; others are fakeApplicationErrorName(value).
    std::map<int, std::string> errorNames;
};

// One recorded call: "call" holds its name, the other members its arguments.
using FakeOpenVRCall = nlohmann::json;

class FakeOpenVR {
public:
    explicit FakeOpenVR(FakeOpenVRScript script = {});
    // Puts the machine without a runtime back: the fake finds no script.
    ~FakeOpenVR();
    FakeOpenVR(const FakeOpenVR&) = delete;
    FakeOpenVR& operator=(const FakeOpenVR&) = delete;

    // A new script: the fake starts a new session with it (call counts and state start over), while
    // the record goes on.
    void rescript(FakeOpenVRScript script);
    // Queues one event for the next PollNextEvent, also into another process.
    void queueEvent(std::uint32_t eventType);

    std::vector<FakeOpenVRCall> record() const;
    // The names of the recorded calls, in order, without the ones listed in `ignored`.
    std::vector<std::string> calls(const std::vector<std::string>& ignored = {}) const;
    std::vector<FakeOpenVRCall> callsTo(const std::string& name) const;
    int count(const std::string& name) const;

    // NAME=value for a program started with this fake's script.
    std::pair<std::wstring, std::wstring> environment() const;

private:
    TempDir folder;
    int session = 0;
};

// A folder holding a copy of quorin.exe with its resources folder and app.vrmanifest, and beside
// it the OpenVR runtime DLL of the test's choice, or none.
class ClientFolder {
public:
    ClientFolder();
    // Copies `dll` into the folder as openvr_api.dll.
    void putRuntimeDll(const std::filesystem::path& dll);
    // Writes these bytes as openvr_api.dll.
    void putRuntimeDllBytes(const std::string& bytes);

    const std::filesystem::path& path() const { return folder.path(); }
    std::filesystem::path exe() const { return folder / L"quorin.exe"; }

private:
    TempDir folder;
};

// The texts the fake gives, so that tests can tell a forwarded text from one made by the caller.
std::string fakeApplicationErrorName(int value);
std::string fakeInitErrorDescription(int value);

// UTF-8 text and paths, as the fake records them.
std::string utf8(const std::filesystem::path& path);
std::filesystem::path utf8Path(const std::string& text);

// The fake runtime DLL beside the test executables, and the build of it without VR_GetInitToken.
std::filesystem::path fakeOpenVRDll();
std::filesystem::path fakeOpenVRDllWithoutInitToken();

}  // namespace quorin::test
