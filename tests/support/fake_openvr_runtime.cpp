// A stand-in for the OpenVR SDK's openvr_api.dll, for tests: the same exported functions, serving
// objects that implement the SDK header's IVRSystem and IVRApplications. It is scripted and
// recorded across the process boundary, so the real quorin.exe under Wine and the in-process unit
// tests drive it alike:
// - QUORIN_FAKE_OPENVR_SCRIPT names a JSON script (tests/support/fake_openvr.h has its keys). It
//   is read again on every call; a changed script starts a new session (counters, queue, state).
//   Without a readable script the fake is a machine without a runtime and records nothing.
// - The script's "record" file gets one JSON line per call, with its arguments.
// - The script's "eventQueue" file is read on every PollNextEvent: each complete line appended to
//   it since the last poll queues one event type, so a test can send SteamVR's quit to a client
//   that is running.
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

// The same variable fake_openvr.cpp sets; its value is the script's path.
constexpr const wchar_t* kScriptVariable = L"QUORIN_FAKE_OPENVR_SCRIPT";
// 1 MiB. Reading stops at the first 4 KiB chunk that reaches this size, so a result can exceed it
// by less than one chunk.
constexpr uint64_t kMaxFileBytes = 1 << 20;

// Converts UTF-8 to UTF-16 in two passes, first measuring and then converting. A failed measure
// gives 0 units and so an empty string.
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
    // Full sharing lets the test keep appending to or replacing the file while it is read. A file
    // that cannot be opened gives nullopt.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string bytes;
    LARGE_INTEGER start;
    start.QuadPart = static_cast<LONGLONG>(offset);
    // If seeking fails, the file counts as readable but empty. An offset at or past the end seeks
    // fine and then reads zero bytes.
    if (SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
        char chunk[4096];
        DWORD got = 0;
        while (bytes.size() < kMaxFileBytes && ReadFile(file, chunk, sizeof(chunk), &got, nullptr) && got > 0) {
            bytes.append(chunk, got);
        }
    }
    CloseHandle(file);
    return bytes;
}

// Opens and closes the file on each line, so every record line is written before the recorded call
// returns. A file that cannot be opened loses the line silently.
void appendLine(const std::wstring& path, const std::string& line) {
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

// Everything one script's session knows. refresh replaces it whole when the script's text changes
// and keeps only initToken.
struct Session {
    // The exact bytes last read for the script, compared on every call to notice a new or vanished
    // script.
    std::string scriptText;
    json script;  // an object while a script is in force, null otherwise
    std::wstring recordPath;
    std::wstring queuePath;
    // Bytes of the queue file already consumed. It is advanced only past complete lines.
    uint64_t queueOffset = 0;
    // Event types waiting for PollNextEvent: first the script's "events", then lines taken from
    // the queue file.
    std::deque<uint32_t> events;
    // Per-operation call counts. Each is incremented before use, so the first call passes 1 to
    // answer().
    int addCalls = 0;
    int installedCalls = 0;
    int autoLaunchCalls = 0;
    int removeCalls = 0;
    // Set by a successful VR_InitInternal2 and cleared by VR_ShutdownInternal or by a new session.
    // Interfaces and events are served only while it is set.
    bool running = false;
    // Incremented on each successful init and on each shutdown, and carried over when the session
    // resets, so every init in a process returns a different token.
    uint32_t initToken = 0;
};

// Plain pointers, never destroyed: the host may call in from its exit-time destructors, after
// this DLL's own static objects would have gone.
std::mutex* const sessionMutex = new std::mutex;
Session* const session = new Session;
// Texts handed out as const char*: a set keeps each at a fixed address for the process's life.
std::set<std::string>* const texts = new std::set<std::string>;

// The set stores each text once and never moves existing nodes on insert, so the returned pointer
// stays valid. Equal texts give the same pointer.
const char* keep(std::string text) {
    return texts->insert(std::move(text)).first->c_str();
}

// A length of 0 means the variable is unset. A length of 32768 or more is the size
// GetEnvironmentVariableW asks for when the value did not fit. Both mean no script. The value is
// converted to UTF-8 here and widened back by the caller.
std::string scriptPath() {
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(kScriptVariable, buffer, 32768);
    if (length == 0 || length >= 32768) {
        return {};
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string path(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), path.data(), bytes, nullptr, nullptr);
    return path;
}

// Brings the session up to date with the script; call with sessionMutex held. False while there is
// no script in force.
bool refresh() {
    const std::string path = scriptPath();
    // A missing or unreadable script reads as empty text. A fresh session's scriptText is also
    // empty, so having no script from the start changes nothing and refresh returns false. A
    // script that vanishes later differs from the stored text, so the session resets to one with a
    // null script.
    std::optional<std::string> text = path.empty() ? std::nullopt : readFileFrom(widen(path), 0);
    if (!text) {
        text = std::string();
    }
    if (*text != session->scriptText) {
        const uint32_t token = session->initToken;
        *session = Session();
        session->initToken = token;
        session->scriptText = *text;
        // Parsed without exceptions. Text that is not a JSON object leaves `script` null, so the
        // fake behaves as if there were no script while still remembering the text.
        json parsed = json::parse(*text, nullptr, false);
        if (parsed.is_object()) {
            session->script = std::move(parsed);
            session->recordPath = widen(session->script.value("record", std::string()));
            session->queuePath = widen(session->script.value("eventQueue", std::string()));
            // Only non-negative integers become events; other entries are dropped.
            for (const json& event : session->script.value("events", json::array())) {
                if (event.is_number_unsigned()) {
                    session->events.push_back(event.get<uint32_t>());
                }
            }
        }
    }
    return session->script.is_object();
}

// Without a "record" path the call still takes effect, but nothing is written.
void record(json entry) {
    if (!session->recordPath.empty()) {
        appendLine(session->recordPath, entry.dump());
    }
}

// A missing key or a non-boolean value gives the fallback.
bool flag(const char* key, bool fallback) {
    const json& value = session->script.contains(key) ? session->script[key] : json();
    return value.is_boolean() ? value.get<bool>() : fallback;
}

// The scripted answer for the `call`-th call (from 1) of an operation: the list's entry, its last
// entry once the list is used up, `fallback` without a list.
json answer(const char* key, int call, json fallback) {
    // With a list [5,7], call 1 gives index min(1,2)-1=0 and so 5, call 2 gives 7, and call 3
    // gives min(3,2)-1=1 and so 7 again. A missing, non-array or empty list gives the fallback.
    const json& list = session->script.contains(key) ? session->script[key] : json();
    if (!list.is_array() || list.empty()) {
        return fallback;
    }
    return list[static_cast<std::size_t>(std::min<int>(call, static_cast<int>(list.size())) - 1)];
}

vr::EVRApplicationError errorAnswer(const char* key, int call) {
    const json value = answer(key, call, 0);
    // A missing list or a non-integer entry gives 0, VRApplicationError_None.
    return static_cast<vr::EVRApplicationError>(value.is_number_integer() ? value.get<int>() : 0);
}

// True unless the script sets "runtimeInstalled" to false.
bool runtimeInstalled() {
    return flag("runtimeInstalled", true);
}

// Reads the queue file from queueOffset. Suppose it reads "12\n3": the last newline is at 2, so
// the offset advances by 3 and 12 is queued. "3" stays unread until a newline follows it.
void takeQueuedEvents() {
    if (session->queuePath.empty()) {
        return;
    }
    const std::optional<std::string> added = readFileFrom(session->queuePath, session->queueOffset);
    if (!added) {
        return;
    }
    // Without any newline nothing is consumed, and the same bytes are read again on the next poll.
    const std::size_t complete = added->rfind('\n');
    if (complete == std::string::npos) {
        return;
    }
    session->queueOffset += complete + 1;
    std::size_t start = 0;
    while (start <= complete) {
        const std::size_t end = added->find('\n', start);
        std::string line = added->substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // At most 10 digits, so stoull cannot overflow. Lines holding signs, spaces or other
        // characters are skipped, though their bytes still count as consumed.
        if (!line.empty() && line.size() <= 10 && line.find_first_not_of("0123456789") == std::string::npos) {
            session->events.push_back(static_cast<uint32_t>(std::stoull(line)));
        }
        start = end + 1;
    }
}

// A null pointer gives nullopt, which never equals an interface version string.
std::optional<std::string> optionalText(const char* value) {
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// A null argument is recorded as JSON null, so it stays distinct from an empty string.
json textJson(const char* value) {
    return value != nullptr ? json(value) : json();
}

// The IVRSystem the fake serves. Only PollNextEvent and AcknowledgeQuit_Exiting read the session
// or record anything.
class FakeSystem final : public vr::IVRSystem {
public:
    bool PollNextEvent(vr::VREvent_t* pEvent, uint32_t uncbVREvent) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        if (!refresh()) {
            return false;
        }
        // The queue file is read even while not running, so events queued before init wait in the
        // deque until an init.
        takeQueuedEvents();
        // "size" records the size the caller passed. "event" stays null unless an event is
        // delivered.
        json entry = {{"call", "PollNextEvent"}, {"size", uncbVREvent}, {"event", nullptr}};
        // Delivery needs a running session, a buffer, and exactly the size of VREvent_t. Otherwise
        // the event stays queued, the poll is still recorded, and false is returned.
        const bool deliver = session->running && pEvent != nullptr && uncbVREvent == sizeof(vr::VREvent_t) &&
                             !session->events.empty();
        if (deliver) {
            // Zeroed first, so eventType is the only field that carries data.
            std::memset(pEvent, 0, sizeof(vr::VREvent_t));
            pEvent->eventType = session->events.front();
            session->events.pop_front();
            entry["event"] = pEvent->eventType;
        }
        record(std::move(entry));
        return deliver;
    }

    void AcknowledgeQuit_Exiting() override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        if (refresh()) {
            record({{"call", "AcknowledgeQuit_Exiting"}});
        }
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
    uint32_t GetSortedTrackedDeviceIndicesOfClass(ETrackedDeviceClass, vr::TrackedDeviceIndex_t*, uint32_t, vr::TrackedDeviceIndex_t) override { return {}; }
    EDeviceActivityLevel GetTrackedDeviceActivityLevel(vr::TrackedDeviceIndex_t) override { return {}; }
    void ApplyTransform(TrackedDevicePose_t*, const TrackedDevicePose_t*, const HmdMatrix34_t*) override {}
    vr::TrackedDeviceIndex_t GetTrackedDeviceIndexForControllerRole(vr::ETrackedControllerRole) override { return {}; }
    vr::ETrackedControllerRole GetControllerRoleForTrackedDeviceIndex(vr::TrackedDeviceIndex_t) override { return {}; }
    ETrackedDeviceClass GetTrackedDeviceClass(vr::TrackedDeviceIndex_t) override { return {}; }
    bool IsTrackedDeviceConnected(vr::TrackedDeviceIndex_t) override { return false; }
    bool GetBoolTrackedDeviceProperty(vr::TrackedDeviceIndex_t, ETrackedDeviceProperty, ETrackedPropertyError*) override { return false; }
    float GetFloatTrackedDeviceProperty(vr::TrackedDeviceIndex_t, ETrackedDeviceProperty, ETrackedPropertyError*) override { return {}; }
    int32_t GetInt32TrackedDeviceProperty(vr::TrackedDeviceIndex_t, ETrackedDeviceProperty, ETrackedPropertyError*) override { return {}; }
    uint64_t GetUint64TrackedDeviceProperty(vr::TrackedDeviceIndex_t, ETrackedDeviceProperty, ETrackedPropertyError*) override { return {}; }
    HmdMatrix34_t GetMatrix34TrackedDeviceProperty(vr::TrackedDeviceIndex_t, ETrackedDeviceProperty, ETrackedPropertyError*) override { return {}; }
    uint32_t GetArrayTrackedDeviceProperty(vr::TrackedDeviceIndex_t, ETrackedDeviceProperty, PropertyTypeTag_t, void*, uint32_t, ETrackedPropertyError*) override { return {}; }
    uint32_t GetStringTrackedDeviceProperty(vr::TrackedDeviceIndex_t, ETrackedDeviceProperty, char*, uint32_t, ETrackedPropertyError*) override { return {}; }
    const char* GetPropErrorNameFromEnum(ETrackedPropertyError) override { return ""; }
    bool PollNextEventWithPose(ETrackingUniverseOrigin, VREvent_t*, uint32_t, vr::TrackedDevicePose_t*) override { return false; }
    const char* GetEventTypeNameFromEnum(EVREventType) override { return ""; }
    HiddenAreaMesh_t GetHiddenAreaMesh(EVREye, EHiddenAreaMeshType) override { return {}; }
    bool GetControllerState(vr::TrackedDeviceIndex_t, vr::VRControllerState_t*, uint32_t) override { return false; }
    bool GetControllerStateWithPose(ETrackingUniverseOrigin, vr::TrackedDeviceIndex_t, vr::VRControllerState_t*, uint32_t, TrackedDevicePose_t*) override { return false; }
    void TriggerHapticPulse(vr::TrackedDeviceIndex_t, uint32_t, unsigned short) override {}
    const char* GetButtonIdNameFromEnum(EVRButtonId) override { return ""; }
    const char* GetControllerAxisTypeNameFromEnum(EVRControllerAxisType) override { return ""; }
    bool IsInputAvailable() override { return false; }
    bool IsSteamVRDrawingControllers() override { return false; }
    bool ShouldApplicationPause() override { return false; }
    bool ShouldApplicationReduceRenderingWork() override { return false; }
    vr::EVRFirmwareError PerformFirmwareUpdate(vr::TrackedDeviceIndex_t) override { return {}; }
    uint32_t GetAppContainerFilePaths(char*, uint32_t) override { return {}; }
    const char* GetRuntimeVersion() override { return ""; }
};

class FakeApplications final : public vr::IVRApplications {
public:
    // Each scripted method returns IPCFailed without a script and records nothing. Otherwise it
    // records the call, then bumps its own counter and returns that numbered entry of its list.
    vr::EVRApplicationError AddApplicationManifest(const char* pchApplicationManifestFullPath,
                                                   bool bTemporary) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        if (!refresh()) {
            return vr::VRApplicationError_IPCFailed;
        }
        record({{"call", "AddApplicationManifest"}, {"path", textJson(pchApplicationManifestFullPath)},
                {"temporary", bTemporary}});
        return errorAnswer("addApplicationManifest", ++session->addCalls);
    }

    vr::EVRApplicationError RemoveApplicationManifest(const char* pchApplicationManifestFullPath) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        if (!refresh()) {
            return vr::VRApplicationError_IPCFailed;
        }
        record({{"call", "RemoveApplicationManifest"}, {"path", textJson(pchApplicationManifestFullPath)}});
        return errorAnswer("removeApplicationManifest", ++session->removeCalls);
    }

    bool IsApplicationInstalled(const char* pchAppKey) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        if (!refresh()) {
            return false;
        }
        record({{"call", "IsApplicationInstalled"}, {"appKey", textJson(pchAppKey)}});
        // A missing list gives true; a non-boolean entry gives false.
        const json installed = answer("isApplicationInstalled", ++session->installedCalls, true);
        return installed.is_boolean() && installed.get<bool>();
    }

    vr::EVRApplicationError SetApplicationAutoLaunch(const char* pchAppKey, bool bAutoLaunch) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        if (!refresh()) {
            return vr::VRApplicationError_IPCFailed;
        }
        record({{"call", "SetApplicationAutoLaunch"}, {"appKey", textJson(pchAppKey)}, {"autoLaunch", bAutoLaunch}});
        return errorAnswer("setApplicationAutoLaunch", ++session->autoLaunchCalls);
    }

    // The key is built before refresh so the no-script path can return the default name. That path
    // records nothing.
    const char* GetApplicationsErrorNameFromEnum(vr::EVRApplicationError error) override {
        std::lock_guard<std::mutex> lock(*sessionMutex);
        const std::string key = std::to_string(static_cast<int>(error));
        if (!refresh()) {
            return keep("FakeApplicationError_" + key);
        }
        record({{"call", "GetApplicationsErrorNameFromEnum"}, {"error", static_cast<int>(error)}});
        const json names = session->script.value("errorNames", json::object());
        // Looked up by decimal text, as rescript stores the keys. A missing entry or a non-string
        // name gives "FakeApplicationError_" plus the number.
        const json name = names.is_object() && names.contains(key) ? names[key] : json();
        return keep(name.is_string() ? name.get<std::string>() : "FakeApplicationError_" + key);
    }

    // Not called by the client: neutral answers.
    uint32_t GetApplicationCount() override { return {}; }
    EVRApplicationError GetApplicationKeyByIndex(uint32_t, char*, uint32_t) override { return {}; }
    EVRApplicationError GetApplicationKeyByProcessId(uint32_t, char*, uint32_t) override { return {}; }
    EVRApplicationError LaunchApplication(const char*) override { return {}; }
    EVRApplicationError LaunchTemplateApplication(const char*, const char*, const AppOverrideKeys_t*, uint32_t) override { return {}; }
    vr::EVRApplicationError LaunchApplicationFromMimeType(const char*, const char*) override { return {}; }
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

// Single instances, never destroyed, like the session. VR_GetGenericInterface hands out pointers
// to these.
FakeSystem* const fakeSystem = new FakeSystem;
FakeApplications* const fakeApplications = new FakeApplications;

}  // namespace

namespace vr {

// Fails with InstallationNotFound without a script or when "runtimeInstalled" is false. Otherwise
// the result is "initError", with a non-integer read as 0. On success the session runs and the
// token is incremented, so the first successful init in a process returns 1. A zero return always
// means failure.
uint32_t VR_CALLTYPE VR_InitInternal2(EVRInitError* peError, EVRApplicationType eApplicationType,
                                      const char* pStartupInfo) {
    std::lock_guard<std::mutex> lock(*sessionMutex);
    EVRInitError result = VRInitError_Init_InstallationNotFound;
    if (refresh()) {
        record({{"call", "VR_InitInternal2"}, {"applicationType", static_cast<int>(eApplicationType)},
                {"startupInfo", textJson(pStartupInfo)}});
        if (runtimeInstalled()) {
            const json error = session->script.value("initError", json(0));
            result = static_cast<EVRInitError>(error.is_number_integer() ? error.get<int>() : 0);
        }
    }
    if (result == VRInitError_None) {
        session->running = true;
        ++session->initToken;
    }
    // peError may be null; the result is then only reflected in the returned token.
    if (peError != nullptr) {
        *peError = result;
    }
    return result == VRInitError_None ? session->initToken : 0;
}

// Stops the session and bumps the token even without a script. A later VR_GetInitToken therefore
// differs from the token the last init returned.
void VR_CALLTYPE VR_ShutdownInternal() {
    std::lock_guard<std::mutex> lock(*sessionMutex);
    if (refresh()) {
        record({{"call", "VR_ShutdownInternal"}});
    }
    session->running = false;
    ++session->initToken;
}

bool VR_CALLTYPE VR_IsHmdPresent() {
    std::lock_guard<std::mutex> lock(*sessionMutex);
    if (!refresh()) {
        return false;
    }
    record({{"call", "VR_IsHmdPresent"}});
    // "hmdPresent" counts only while the runtime counts as installed.
    return runtimeInstalled() && flag("hmdPresent", true);
}

bool VR_CALLTYPE VR_IsRuntimeInstalled() {
    std::lock_guard<std::mutex> lock(*sessionMutex);
    if (!refresh()) {
        return false;
    }
    record({{"call", "VR_IsRuntimeInstalled"}});
    return runtimeInstalled();
}

const char* VR_CALLTYPE VR_GetVRInitErrorAsSymbol(EVRInitError error) {
    std::lock_guard<std::mutex> lock(*sessionMutex);
    if (refresh()) {
        record({{"call", "VR_GetVRInitErrorAsSymbol"}, {"error", static_cast<int>(error)}});
    }
    // The text depends only on the number and is returned even without a script. keep gives it a
    // lifetime-long address.
    return keep("FakeVRInitError_" + std::to_string(static_cast<int>(error)));
}

const char* VR_CALLTYPE VR_GetVRInitErrorAsEnglishDescription(EVRInitError error) {
    std::lock_guard<std::mutex> lock(*sessionMutex);
    if (refresh()) {
        record({{"call", "VR_GetVRInitErrorAsEnglishDescription"}, {"error", static_cast<int>(error)}});
    }
    // Matches fakeInitErrorDescription in fake_openvr.cpp, so tests can tell this text from one
    // the client made itself.
    return keep("Fake runtime: init error " + std::to_string(static_cast<int>(error)));
}

// Without a script, or before a successful init, the result is NotInitialized and nothing is
// served. While running, the result is InterfaceNotFound unless "interfaces" allows serving and
// the version is IVRSystem's or IVRApplications'.
void* VR_CALLTYPE VR_GetGenericInterface(const char* pchInterfaceVersion, EVRInitError* peError) {
    std::lock_guard<std::mutex> lock(*sessionMutex);
    void* served = nullptr;
    EVRInitError result = VRInitError_Init_NotInitialized;
    if (refresh()) {
        record({{"call", "VR_GetGenericInterface"}, {"version", textJson(pchInterfaceVersion)}});
        if (session->running) {
            result = VRInitError_Init_InterfaceNotFound;
            const std::optional<std::string> version = optionalText(pchInterfaceVersion);
            if (flag("interfaces", true) && version == IVRSystem_Version) {
                // Converted to the interface type before becoming void*, so the pointer is the one
                // the caller turns back into that interface.
                served = static_cast<IVRSystem*>(fakeSystem);
            } else if (flag("interfaces", true) && version == IVRApplications_Version) {
                served = static_cast<IVRApplications*>(fakeApplications);
            }
            if (served != nullptr) {
                result = VRInitError_None;
            }
        }
    }
    if (peError != nullptr) {
        *peError = result;
    }
    return served;
}

// Ignores the "interfaces" flag: both versions count as valid whenever a script is in force.
bool VR_CALLTYPE VR_IsInterfaceVersionValid(const char* pchInterfaceVersion) {
    std::lock_guard<std::mutex> lock(*sessionMutex);
    if (!refresh()) {
        return false;
    }
    record({{"call", "VR_IsInterfaceVersionValid"}, {"version", textJson(pchInterfaceVersion)}});
    const std::optional<std::string> version = optionalText(pchInterfaceVersion);
    return version == IVRSystem_Version || version == IVRApplications_Version;
}

// Neither refreshes nor records, so FakeOpenVR's constructor can call it without adding a record
// line. It returns the current token whether or not a script exists.
uint32_t VR_CALLTYPE VR_GetInitToken() {
    std::lock_guard<std::mutex> lock(*sessionMutex);
    return session->initToken;
}

}  // namespace vr
