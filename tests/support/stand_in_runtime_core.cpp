// A stand-in for SteamVR's runtime core, vrclient_x64.dll, for tests. The OpenVR SDK's own
// openvr_api.dll loads it from the "bin" folder of the first runtime folder that the path registry
// (%LOCALAPPDATA%\openvr\openvrpaths.vrpath) names, asks its export VRClientCoreFactory for
// "IVRClientCore_003", and through that core for "IVRSystem_022" and "IVRApplications_007". It is
// scripted and recorded across the process boundary, so the real quorin.exe under Wine and the
// in-process tests drive it alike:
// - Its script is stand_in_runtime.json beside the DLL (tests/support/stand_in_runtime.h has the
//   keys). It is read again on every call; a changed script starts a new session (counters, queue).
//   Without a readable script the core answers with its defaults and records nothing.
// - The script's "record" file gets one JSON line per call, with its arguments.
// - The script's "eventQueue" file is read on every PollNextEvent: each complete line appended to
//   it after the session began queues one event type, so a test can send SteamVR's quit to a
//   client that is running.
// The SDK unloads the core on VR_Shutdown, so every VR_Init meets a fresh copy of it.
#include <windows.h>

#include <openvr.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace {

using namespace vr;
using nlohmann::json;

// The only client-core version that VRClientCoreFactory answers with the core; any other name, or
// a null one, gets a null pointer and Init_InterfaceNotFound.
constexpr const char* kClientCoreVersion = "IVRClientCore_003";
constexpr const wchar_t* kScriptName = L"stand_in_runtime.json";
// This caps the bytes taken from the script or the queue in one read, at 1 MiB. readFileFrom stops
// asking for more 4096-byte chunks once the total reaches it.
constexpr uint64_t kMaxFileBytes = 1 << 20;

// The runtime core's interface as openvr_api.dll calls it: a pure virtual class with these slots,
// in this order, and no virtual destructor.
class IVRClientCore {
public:
    // openvr_api.dll calls these methods by their position in the vtable. Moving, adding or
    // removing one would send the SDK's calls to the wrong method.
    virtual EVRInitError Init(EVRApplicationType applicationType, const char* startupInfo) = 0;
    virtual void Cleanup() = 0;
    virtual EVRInitError IsInterfaceVersionValid(const char* interfaceVersion) = 0;
    virtual void* GetGenericInterface(const char* nameAndVersion, EVRInitError* error) = 0;
    virtual bool BIsHmdPresent() = 0;
    virtual const char* GetEnglishStringForHmdError(EVRInitError error) = 0;
    virtual const char* GetIDForVRInitError(EVRInitError error) = 0;

protected:
    // The destructor is protected and not virtual, so it adds no vtable slot and leaves Init in
    // the first slot. It also means nothing can delete the core through this interface.
    ~IVRClientCore() = default;
};

// Turns the script's UTF-8 paths into wide text for the W file calls. The first call measures the
// length in UTF-16 units and the second fills the string. A failed measurement gives 0 units, so
// an empty path comes back, and callers treat that as no file.
std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(units, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
    return wide;
}

// The file's bytes from `offset` on, at most kMaxFileBytes; nothing when it cannot be read.
std::optional<std::string> readFileFrom(const std::wstring& path, uint64_t offset) {
    // Opening with every share mode lets a test rewrite, append to or delete the script and the
    // queue while this DLL reads them. OPEN_EXISTING makes a missing file give nullopt rather than
    // an empty string.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string bytes;
    LARGE_INTEGER start;
    start.QuadPart = static_cast<LONGLONG>(offset);
    // A failed seek still returns an empty string, not nullopt. An offset past the end also seeks
    // fine, and the first ReadFile then returns 0 bytes.
    if (SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
        char chunk[4096];
        DWORD got = 0;
        // The loop ends at end of file (got is 0), on a read error, or when the cap is reached.
        while (bytes.size() < kMaxFileBytes && ReadFile(file, chunk, sizeof(chunk), &got, nullptr) && got > 0) {
            bytes.append(chunk, got);
        }
    }
    CloseHandle(file);
    return bytes;
}

// A missing file, an empty path and an empty file all give 0. So a queue file that only appears
// later is read from its first byte.
uint64_t fileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return 0;
    }
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void appendLine(const std::wstring& path, const std::string& line) {
    // FILE_APPEND_DATA puts every write at the current end, even when other writers share the
    // file. OPEN_ALWAYS creates the record file on the first call. When the open fails, the call
    // is not recorded.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

// This is rebuilt from scratch whenever the script's text changes. Only `initialized` carries over
// into the new session.
struct Session {
    // The raw text is compared on each call to notice a changed script; an empty text means no
    // script.
    std::string scriptText;
    json script;  // an object while a script is in force, null otherwise
    std::wstring recordPath;
    std::wstring queuePath;
    // The byte offset of the first queue byte not yet taken. takeQueuedEvents advances it only
    // past complete lines.
    uint64_t queueOffset = 0;
    // Event types waiting for PollNextEvent, oldest first: the script's "events" list, then lines
    // taken from the queue file.
    std::deque<uint32_t> events;
    // Each counter numbers the calls of one operation from 1, which picks that call's entry in the
    // script's answer list. They go back to 0 with a new session.
    int addCalls = 0;
    int installedCalls = 0;
    int autoLaunchCalls = 0;
    int removeCalls = 0;
    // A successful Init sets this and Cleanup clears it. It outlives script changes because Init
    // is not repeated when the script is edited. PollNextEvent and GetGenericInterface only serve
    // while it is set.
    bool initialized = false;
};

// Plain pointers, never destroyed: the SDK's DLL may still call in from its own exit-time clean-up,
// after this DLL's static objects would have gone.
std::mutex* const sessionMutex = new std::mutex;
Session* const session = new Session;
// Texts handed out as const char*: a set keeps each at a fixed address for the DLL's life.
std::set<std::string>* const texts = new std::set<std::string>;

// Returns a pointer into the set. Set nodes never move, so the pointer stays valid for the DLL's
// life, and equal texts share one entry however often they are handed out.
const char* keep(std::string text) {
    return texts->insert(std::move(text)).first->c_str();
}

// stand_in_runtime.json in this DLL's own folder.
std::wstring scriptPath() {
    // Looks up the module that holds `session`, so the script is found beside the DLL itself
    // wherever it was loaded from, not beside the exe. UNCHANGED_REFCOUNT takes no reference, so
    // this lookup does not keep the DLL loaded after the SDK frees it.
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&session), &self)) {
        return {};
    }
    // 32768 units covers the longest Windows path. A result that fills the whole buffer means the
    // name was cut short, and that counts as failure.
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length == path.size()) {
        return {};
    }
    path.resize(length);
    // Keeps everything through the last backslash. For example, C:\rt\bin\vrclient_x64.dll becomes
    // C:\rt\bin\stand_in_runtime.json. With no backslash, npos + 1 wraps to 0 and only the bare
    // name is left.
    return path.substr(0, path.find_last_of(L'\\') + 1) + kScriptName;
}

// Brings the session up to date with the script; call with sessionMutex held. False while there is
// no script in force.
bool refresh() {
    const std::wstring path = scriptPath();
    // An unreadable or missing script counts as empty text. Deleting the script therefore ends the
    // session just as editing it does.
    std::optional<std::string> text = path.empty() ? std::nullopt : readFileFrom(path, 0);
    if (!text) {
        text = std::string();
    }
    // With identical text nothing resets and the counters keep counting. Any edit, even one space,
    // zeroes the counters, empties the event list and starts the queue again from its current end.
    if (*text != session->scriptText) {
        const bool initialized = session->initialized;
        *session = Session();
        session->initialized = initialized;
        session->scriptText = *text;
        // Parsing without exceptions turns bad JSON into a discarded value, which is not an
        // object. The script stays null, and every call then answers with the defaults and records
        // nothing.
        json parsed = json::parse(*text, nullptr, false);
        if (parsed.is_object()) {
            session->script = std::move(parsed);
            // An absent key gives an empty path, so calls go unrecorded, or no queue is read.
            session->recordPath = widen(session->script.value("record", std::string()));
            session->queuePath = widen(session->script.value("eventQueue", std::string()));
            // Only what is queued from now on: lines left from an earlier session were delivered then.
            session->queueOffset = fileSize(session->queuePath);
            // Only unsigned integers from "events" are queued; other entries are skipped.
            for (const json& event : session->script.value("events", json::array())) {
                if (event.is_number_unsigned()) {
                    session->events.push_back(event.get<uint32_t>());
                }
            }
        }
    }
    return session->script.is_object();
}

void record(json entry) {
    // With no "record" path the entry is dropped.
    if (!session->recordPath.empty()) {
        appendLine(session->recordPath, entry.dump());
    }
}

bool flag(const char* key, bool fallback) {
    // An absent key, no script, or a value that is not a boolean all give `fallback`.
    const json& value = session->script.contains(key) ? session->script[key] : json();
    return value.is_boolean() ? value.get<bool>() : fallback;
}

// The scripted answer for the `call`-th call (from 1) of an operation: the list's entry, its last
// entry once the list is used up, `fallback` without a list.
json answer(const char* key, int call, json fallback) {
    // Take the list [1, 0]. Call 1 gets 1, call 2 gets 0, and call 5 gets entry min(5, 2) - 1 = 1,
    // which is 0 again. `call` must be at least 1, and every caller pre-increments its counter. A
    // missing, non-array or empty list gives `fallback`.
    const json& list = session->script.contains(key) ? session->script[key] : json();
    if (!list.is_array() || list.empty()) {
        return fallback;
    }
    return list[static_cast<std::size_t>(std::min<int>(call, static_cast<int>(list.size())) - 1)];
}

EVRApplicationError errorAnswer(const char* key, int call) {
    // Any entry that is not an integer, such as a string, reads as 0, which is
    // VRApplicationError_None.
    const json value = answer(key, call, 0);
    return static_cast<EVRApplicationError>(value.is_number_integer() ? value.get<int>() : 0);
}

void takeQueuedEvents() {
    if (session->queuePath.empty()) {
        return;
    }
    // Reads only from the saved offset, so each line is taken once per session.
    const std::optional<std::string> added = readFileFrom(session->queuePath, session->queueOffset);
    if (!added) {
        return;
    }
    // Only text up to the last newline is taken. With "1700\n17" appended, `complete` is 4 and the
    // offset grows by 5, while "17" waits until its newline arrives. A writer caught mid-line
    // therefore never yields half a number.
    const std::size_t complete = added->rfind('\n');
    if (complete == std::string::npos) {
        return;
    }
    session->queueOffset += complete + 1;
    std::size_t start = 0;
    while (start <= complete) {
        // `end` is never npos here, because `complete` is a newline at or after `start`.
        const std::size_t end = added->find('\n', start);
        std::string line = added->substr(start, end - start);
        // Strips the CR of CRLF endings, so queue files written in Windows text mode also work.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Only lines of 1 to 10 decimal digits count; blanks, signs, spaces and other text are
        // skipped. The length bound keeps std::stoull from throwing out_of_range.
        if (!line.empty() && line.size() <= 10 && line.find_first_not_of("0123456789") == std::string::npos) {
            session->events.push_back(static_cast<uint32_t>(std::stoull(line)));
        }
        start = end + 1;
    }
}

std::optional<std::string> optionalText(const char* value) {
    // A null pointer becomes nullopt, which compares unequal to any version name, so null never
    // matches.
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

json textJson(const char* value) {
    // A null argument is recorded as JSON null instead of being read.
    return value != nullptr ? json(value) : json();
}

// Records the call when a script is in force; call with sessionMutex held.
void recordCall(json entry) {
    // Refreshing first means calls made with no script in force leave no record.
    if (refresh()) {
        record(std::move(entry));
    }
}

class StandInSystem final : public IVRSystem {
public:
    // Without a script it returns false and records nothing. Queued lines are taken even before
    // Init, so an event queued early is delivered once the client has initialised. A buffer whose
    // size is not exactly sizeof(VREvent_t) gets nothing, but the call is still recorded with its
    // size and "event": null.
    bool PollNextEvent(VREvent_t* pEvent, uint32_t uncbVREvent) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        if (!refresh()) {
            return false;
        }
        takeQueuedEvents();
        json entry = {{"call", "PollNextEvent"}, {"size", uncbVREvent}, {"event", nullptr}};
        const bool deliver = session->initialized && pEvent != nullptr && uncbVREvent == sizeof(VREvent_t) &&
                             !session->events.empty();
        if (deliver) {
            // Zeroing first leaves every field except eventType, such as the device index and the
            // event data, at 0.
            std::memset(pEvent, 0, sizeof(VREvent_t));
            pEvent->eventType = session->events.front();
            session->events.pop_front();
            entry["event"] = pEvent->eventType;
        }
        record(std::move(entry));
        return deliver;
    }

    // Only recorded; this changes no state.
    void AcknowledgeQuit_Exiting() override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        recordCall({{"call", "AcknowledgeQuit_Exiting"}});
    }

    // Not called by the client: neutral answers.
    void GetRecommendedRenderTargetSize(uint32_t*, uint32_t*) override {}
    HmdMatrix44_t GetProjectionMatrix(EVREye, float, float) override { return {}; }
    void GetProjectionRaw(EVREye, float*, float*, float*, float*) override {}
    bool ComputeDistortion(EVREye, float, float, DistortionCoordinates_t*) override { return false; }
    HmdMatrix34_t GetEyeToHeadTransform(EVREye) override { return {}; }
    bool GetTimeSinceLastVsync(float*, uint64_t*) override { return false; }
    int32_t GetD3D9AdapterIndex() override { return {}; }
    void GetDXGIOutputInfo(int32_t*) override {}
    void GetOutputDevice(uint64_t*, ETextureType, VkInstance_T*) override {}
    bool IsDisplayOnDesktop() override { return false; }
    bool SetDisplayVisibility(bool) override { return false; }
    void GetDeviceToAbsoluteTrackingPose(ETrackingUniverseOrigin, float, TrackedDevicePose_t*, uint32_t) override {}
    HmdMatrix34_t GetSeatedZeroPoseToStandingAbsoluteTrackingPose() override { return {}; }
    HmdMatrix34_t GetRawZeroPoseToStandingAbsoluteTrackingPose() override { return {}; }
    uint32_t GetSortedTrackedDeviceIndicesOfClass(ETrackedDeviceClass, TrackedDeviceIndex_t*, uint32_t, TrackedDeviceIndex_t) override { return {}; }
    EDeviceActivityLevel GetTrackedDeviceActivityLevel(TrackedDeviceIndex_t) override { return {}; }
    void ApplyTransform(TrackedDevicePose_t*, const TrackedDevicePose_t*, const HmdMatrix34_t*) override {}
    TrackedDeviceIndex_t GetTrackedDeviceIndexForControllerRole(ETrackedControllerRole) override { return {}; }
    ETrackedControllerRole GetControllerRoleForTrackedDeviceIndex(TrackedDeviceIndex_t) override { return {}; }
    ETrackedDeviceClass GetTrackedDeviceClass(TrackedDeviceIndex_t) override { return {}; }
    bool IsTrackedDeviceConnected(TrackedDeviceIndex_t) override { return false; }
    bool GetBoolTrackedDeviceProperty(TrackedDeviceIndex_t, ETrackedDeviceProperty, ETrackedPropertyError*) override { return false; }
    float GetFloatTrackedDeviceProperty(TrackedDeviceIndex_t, ETrackedDeviceProperty, ETrackedPropertyError*) override { return {}; }
    int32_t GetInt32TrackedDeviceProperty(TrackedDeviceIndex_t, ETrackedDeviceProperty, ETrackedPropertyError*) override { return {}; }
    uint64_t GetUint64TrackedDeviceProperty(TrackedDeviceIndex_t, ETrackedDeviceProperty, ETrackedPropertyError*) override { return {}; }
    HmdMatrix34_t GetMatrix34TrackedDeviceProperty(TrackedDeviceIndex_t, ETrackedDeviceProperty, ETrackedPropertyError*) override { return {}; }
    uint32_t GetArrayTrackedDeviceProperty(TrackedDeviceIndex_t, ETrackedDeviceProperty, PropertyTypeTag_t, void*, uint32_t, ETrackedPropertyError*) override { return {}; }
    uint32_t GetStringTrackedDeviceProperty(TrackedDeviceIndex_t, ETrackedDeviceProperty, char*, uint32_t, ETrackedPropertyError*) override { return {}; }
    const char* GetPropErrorNameFromEnum(ETrackedPropertyError) override { return ""; }
    bool PollNextEventWithPose(ETrackingUniverseOrigin, VREvent_t*, uint32_t, TrackedDevicePose_t*) override { return false; }
    const char* GetEventTypeNameFromEnum(EVREventType) override { return ""; }
    HiddenAreaMesh_t GetHiddenAreaMesh(EVREye, EHiddenAreaMeshType) override { return {}; }
    bool GetControllerState(TrackedDeviceIndex_t, VRControllerState_t*, uint32_t) override { return false; }
    bool GetControllerStateWithPose(ETrackingUniverseOrigin, TrackedDeviceIndex_t, VRControllerState_t*, uint32_t, TrackedDevicePose_t*) override { return false; }
    void TriggerHapticPulse(TrackedDeviceIndex_t, uint32_t, unsigned short) override {}
    const char* GetButtonIdNameFromEnum(EVRButtonId) override { return ""; }
    const char* GetControllerAxisTypeNameFromEnum(EVRControllerAxisType) override { return ""; }
    bool IsInputAvailable() override { return false; }
    bool IsSteamVRDrawingControllers() override { return false; }
    bool ShouldApplicationPause() override { return false; }
    bool ShouldApplicationReduceRenderingWork() override { return false; }
    EVRFirmwareError PerformFirmwareUpdate(TrackedDeviceIndex_t) override { return {}; }
    uint32_t GetAppContainerFilePaths(char*, uint32_t) override { return {}; }
    const char* GetRuntimeVersion() override { return ""; }
};

class StandInApplications final : public IVRApplications {
public:
    // Without a script it answers None, records nothing and counts nothing.
    EVRApplicationError AddApplicationManifest(const char* pchApplicationManifestFullPath, bool bTemporary) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        if (!refresh()) {
            return VRApplicationError_None;
        }
        record({{"call", "AddApplicationManifest"}, {"path", textJson(pchApplicationManifestFullPath)},
                {"temporary", bTemporary}});
        // With "addApplicationManifest": [1, 0], the first call returns error 1 and every later
        // call returns None.
        return errorAnswer("addApplicationManifest", ++session->addCalls);
    }

    EVRApplicationError RemoveApplicationManifest(const char* pchApplicationManifestFullPath) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        if (!refresh()) {
            return VRApplicationError_None;
        }
        record({{"call", "RemoveApplicationManifest"}, {"path", textJson(pchApplicationManifestFullPath)}});
        return errorAnswer("removeApplicationManifest", ++session->removeCalls);
    }

    bool IsApplicationInstalled(const char* pchAppKey) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        // Without a script every app counts as installed.
        if (!refresh()) {
            return true;
        }
        record({{"call", "IsApplicationInstalled"}, {"appKey", textJson(pchAppKey)}});
        const json installed = answer("isApplicationInstalled", ++session->installedCalls, true);
        // With a list, any entry that is not a boolean answers false.
        return installed.is_boolean() && installed.get<bool>();
    }

    EVRApplicationError SetApplicationAutoLaunch(const char* pchAppKey, bool bAutoLaunch) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        if (!refresh()) {
            return VRApplicationError_None;
        }
        record({{"call", "SetApplicationAutoLaunch"}, {"appKey", textJson(pchAppKey)}, {"autoLaunch", bAutoLaunch}});
        return errorAnswer("setApplicationAutoLaunch", ++session->autoLaunchCalls);
    }

    // The script's "errorNames" maps a value to its name, or to null for a null answer.
    const char* GetApplicationsErrorNameFromEnum(EVRApplicationError error) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        const std::string key = std::to_string(static_cast<int>(error));
        const std::string fallback = "StandInApplicationError_" + key;
        if (!refresh()) {
            return keep(fallback);
        }
        record({{"call", "GetApplicationsErrorNameFromEnum"}, {"error", static_cast<int>(error)}});
        const json names = session->script.value("errorNames", json::object());
        if (!names.is_object() || !names.contains(key)) {
            return keep(fallback);
        }
        const json& name = names[key];
        // Any entry that is not a string, null included, returns a null pointer.
        return name.is_string() ? keep(name.get<std::string>()) : nullptr;
    }

    // Not called by the client: neutral answers.
    uint32_t GetApplicationCount() override { return {}; }
    EVRApplicationError GetApplicationKeyByIndex(uint32_t, char*, uint32_t) override { return {}; }
    EVRApplicationError GetApplicationKeyByProcessId(uint32_t, char*, uint32_t) override { return {}; }
    EVRApplicationError LaunchApplication(const char*) override { return {}; }
    EVRApplicationError LaunchTemplateApplication(const char*, const char*, const AppOverrideKeys_t*, uint32_t) override { return {}; }
    EVRApplicationError LaunchApplicationFromMimeType(const char*, const char*) override { return {}; }
    EVRApplicationError LaunchDashboardOverlay(const char*) override { return {}; }
    bool CancelApplicationLaunch(const char*) override { return false; }
    EVRApplicationError IdentifyApplication(uint32_t, const char*) override { return {}; }
    uint32_t GetApplicationProcessId(const char*) override { return {}; }
    uint32_t GetApplicationPropertyString(const char*, EVRApplicationProperty, char*, uint32_t, EVRApplicationError*) override { return {}; }
    bool GetApplicationPropertyBool(const char*, EVRApplicationProperty, EVRApplicationError*) override { return false; }
    uint64_t GetApplicationPropertyUint64(const char*, EVRApplicationProperty, EVRApplicationError*) override { return {}; }
    bool GetApplicationAutoLaunch(const char*) override { return false; }
    EVRApplicationError SetDefaultApplicationForMimeType(const char*, const char*) override { return {}; }
    bool GetDefaultApplicationForMimeType(const char*, char*, uint32_t) override { return false; }
    bool GetApplicationSupportedMimeTypes(const char*, char*, uint32_t) override { return false; }
    uint32_t GetApplicationsThatSupportMimeType(const char*, char*, uint32_t) override { return {}; }
    uint32_t GetApplicationLaunchArguments(uint32_t, char*, uint32_t) override { return {}; }
    EVRApplicationError GetStartingApplication(char*, uint32_t) override { return {}; }
    EVRSceneApplicationState GetSceneApplicationState() override { return {}; }
    EVRApplicationError PerformApplicationPrelaunchCheck(const char*) override { return {}; }
    const char* GetSceneApplicationStateNameFromEnum(EVRSceneApplicationState) override { return ""; }
    EVRApplicationError LaunchInternalProcess(const char*, const char*, const char*) override { return {}; }
    uint32_t GetCurrentSceneProcessId() override { return {}; }
};

// Single objects that are never destroyed. GetGenericInterface hands out the same pointer every
// time, including to a fresh VR_Init after an earlier shutdown.
StandInSystem* const standInSystem = new StandInSystem;
StandInApplications* const standInApplications = new StandInApplications;

class StandInClientCore final : public IVRClientCore {
public:
    // Without a script Init succeeds, records nothing and sets `initialized`. A script's
    // "initError" that is not an integer reads as 0.
    EVRInitError Init(EVRApplicationType applicationType, const char* startupInfo) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        EVRInitError result = VRInitError_None;
        if (refresh()) {
            record({{"call", "Init"}, {"applicationType", static_cast<int>(applicationType)},
                    {"startupInfo", textJson(startupInfo)}});
            const json error = session->script.value("initError", json(0));
            result = static_cast<EVRInitError>(error.is_number_integer() ? error.get<int>() : 0);
        }
        // Any nonzero result leaves the core uninitialised, so GetGenericInterface then answers
        // Init_NotInitialized.
        session->initialized = result == VRInitError_None;
        return result;
    }

    void Cleanup() override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        recordCall({{"call", "Cleanup"}});
        // After this, GetGenericInterface refuses and PollNextEvent delivers nothing until the
        // next successful Init.
        session->initialized = false;
    }

    EVRInitError IsInterfaceVersionValid(const char* interfaceVersion) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        recordCall({{"call", "IsInterfaceVersionValid"}, {"version", textJson(interfaceVersion)}});
        const std::optional<std::string> version = optionalText(interfaceVersion);
        // Accepts exactly the two version strings of the openvr.h this is built against, whatever
        // the script or the init state.
        return version == IVRSystem_Version || version == IVRApplications_Version ? VRInitError_None
                                                                                  : VRInitError_Init_InvalidInterface;
    }

    // Serves the two interfaces while initialised; with "interfaces": false, neither.
    void* GetGenericInterface(const char* nameAndVersion, EVRInitError* error) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        // The request is recorded before it is answered, so even refused requests appear in the
        // record.
        recordCall({{"call", "GetGenericInterface"}, {"version", textJson(nameAndVersion)}});
        void* served = nullptr;
        // Uninitialised gives Init_NotInitialized. Once initialised, an unknown name or
        // "interfaces": false gives InterfaceNotFound.
        EVRInitError result = VRInitError_Init_NotInitialized;
        if (session->initialized) {
            const std::optional<std::string> version = optionalText(nameAndVersion);
            const bool serving = flag("interfaces", true);
            if (serving && version == IVRSystem_Version) {
                // The cast yields a pointer to the interface the caller asked for, which is the
                // object whose vtable the SDK will call.
                served = static_cast<IVRSystem*>(standInSystem);
            } else if (serving && version == IVRApplications_Version) {
                served = static_cast<IVRApplications*>(standInApplications);
            }
            result = served != nullptr ? VRInitError_None : VRInitError_Init_InterfaceNotFound;
        }
        // The caller may pass no error slot; only the pointer is returned then.
        if (error != nullptr) {
            *error = result;
        }
        return served;
    }

    bool BIsHmdPresent() override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        recordCall({{"call", "BIsHmdPresent"}});
        // With no script, or no boolean "hmdPresent", a headset counts as present.
        return flag("hmdPresent", true);
    }

    const char* GetEnglishStringForHmdError(EVRInitError error) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        recordCall({{"call", "GetEnglishStringForHmdError"}, {"error", static_cast<int>(error)}});
        // keep() lets the returned text outlive this call, since the caller holds only the
        // pointer.
        return keep("Stand-in runtime: init error " + std::to_string(static_cast<int>(error)));
    }

    const char* GetIDForVRInitError(EVRInitError error) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        recordCall({{"call", "GetIDForVRInitError"}, {"error", static_cast<int>(error)}});
        return keep("StandInVRInitError_" + std::to_string(static_cast<int>(error)));
    }
};

StandInClientCore* const standInCore = new StandInClientCore;

}  // namespace

// extern "C" leaves the export's name unmangled, so openvr_api.dll finds it as
// VRClientCoreFactory. It takes the mutex itself because it runs outside every class. Every
// successful call returns the same core object.
extern "C" __declspec(dllexport) void* VRClientCoreFactory(const char* interfaceName, int* returnCode) {
    std::lock_guard<std::mutex> lock(*sessionMutex);
    recordCall({{"call", "VRClientCoreFactory"}, {"interface", textJson(interfaceName)}});
    const bool known = optionalText(interfaceName) == kClientCoreVersion;
    if (returnCode != nullptr) {
        *returnCode = known ? VRInitError_None : VRInitError_Init_InterfaceNotFound;
    }
    return known ? static_cast<IVRClientCore*>(standInCore) : nullptr;
}
