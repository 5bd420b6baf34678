/*
 * Registers the application's manifest with the SteamVR runtime and turns on auto-launch for it.
 * All runtime calls go through IVRApplicationsSurface: production uses VRApplicationsAdapter over
 * the OpenVR SDK, and the second factory accepts any surface. registerManifest checks the path,
 * adds the manifest, polls until the app key reads as installed, and then enables auto-launch.
 * ensureRegistered skips all of that when the key is already installed. A failure leaves its text
 * in lastError and a success clears it. When the executable's folder cannot be resolved, the
 * factory returns a stub that answers Unavailable to every call.
 */
#include "steamvr/manifest_registrar.h"

#include <windows.h>

#include <pathcch.h>

#include <chrono>
#include <thread>
#include <utility>

#include "logging/logger.h"
#include "platform/windows/executable_path.h"
#include "platform/windows/text_conversion.h"

namespace quorin::steamvr {

using common::error;
using common::info;
using common::warn;

namespace {

// The install wait checks this key, not the manifest path, so it must match the key the manifest
// declares.
constexpr const char* kAppKey = "veskar.quorin";
constexpr const char* kUnknownErrorName = "VRApplicationError_Unknown";
// 20 polls 100 ms apart bound the install wait at the 2000 ms named in the timeout messages.
constexpr int kInstallPolls = 20;
constexpr std::chrono::milliseconds kInstallPollInterval{100};

// Fetches the applications interface on every call: the SDK keeps it in a process-wide context
// and fetches it again after a new VR_Init. The runtime's DLL is built by another compiler; the
// calls here take and return only scalars and pointers, where its layout of this single-inheritance
// interface and ours agree. A method that returns a structure by value would not be safe to call.
class VRApplicationsAdapter final : public IVRApplicationsSurface {
public:
    // Without a runtime interface, each call that returns an error code gives IPCFailed, so the
    // registrar reports a refusal instead of dereferencing null.
    vr::EVRApplicationError AddApplicationManifest(const char* manifestPath, bool temporary) override {
        vr::IVRApplications* apps = vr::VRApplications();
        return apps != nullptr ? apps->AddApplicationManifest(manifestPath, temporary)
                               : vr::VRApplicationError_IPCFailed;
    }

    bool IsApplicationInstalled(const char* appKey) override {
        vr::IVRApplications* apps = vr::VRApplications();
        // Without an interface the key reads as not installed. ensureRegistered then falls through
        // to registerManifest, which stops at the add with IPCFailed.
        return apps != nullptr && apps->IsApplicationInstalled(appKey);
    }

    vr::EVRApplicationError SetApplicationAutoLaunch(const char* appKey, bool autoLaunch) override {
        vr::IVRApplications* apps = vr::VRApplications();
        return apps != nullptr ? apps->SetApplicationAutoLaunch(appKey, autoLaunch)
                               : vr::VRApplicationError_IPCFailed;
    }

    vr::EVRApplicationError RemoveApplicationManifest(const char* manifestPath) override {
        vr::IVRApplications* apps = vr::VRApplications();
        return apps != nullptr ? apps->RemoveApplicationManifest(manifestPath) : vr::VRApplicationError_IPCFailed;
    }

    const char* GetApplicationsErrorNameFromEnum(vr::EVRApplicationError error) override {
        vr::IVRApplications* apps = vr::VRApplications();
        // Without a runtime interface, the local table below names the code.
        return apps != nullptr ? apps->GetApplicationsErrorNameFromEnum(error) : vrApplicationErrorName(error);
    }
};

class ManifestRegistrarImpl final : public IManifestRegistrar {
public:
    // apps is borrowed, not owned. The first factory passes a function-local static, and callers
    // of the second factory must keep their surface alive as long as the registrar.
    ManifestRegistrarImpl(IVRApplicationsSurface* apps, std::string appKey, std::wstring manifestPath)
        : apps(apps), appKey(std::move(appKey)), manifestPath(std::move(manifestPath)) {}

    RegistrationResult registerManifest() override {
        const std::string utf8Path = platform::wideToUtf8(manifestPath);
        // An empty UTF-8 path is refused before the runtime is asked anything.
        if (utf8Path.empty()) {
            return rejectPath(RegistrationResult::AddFailed, "manifest path empty or invalid");
        }
        if (utf8Path.find('/') != std::string::npos) {
            return rejectPath(RegistrationResult::AddFailed,
                        "manifest path contains forward slash; SteamVR will silently skip. Path: " + utf8Path);
        }
        // Passing false asks for the manifest to be added as a lasting one, not a temporary one.
        const vr::EVRApplicationError added = apps->AddApplicationManifest(utf8Path.c_str(), false);
        if (added != vr::VRApplicationError_None) {
            return reportRefusal(RegistrationResult::AddFailed, "AddApplicationManifest: ", added);
        }
        info("polling for manifest install");
        bool installed = false;
        // Each check comes before its sleep. A key found on the third check logs 300ms, and a key
        // never found costs 20 checks and 20 sleeps.
        for (int poll = 1; poll <= kInstallPolls; ++poll) {
            if (apps->IsApplicationInstalled(appKey.c_str())) {
                info("manifest ready after ", poll * kInstallPollInterval.count(), "ms");
                installed = true;
                break;
            }
            std::this_thread::sleep_for(kInstallPollInterval);
        }
        // Returns without enabling auto-launch. The manifest added above stays with the runtime.
        if (!installed) {
            lastError = "IsApplicationInstalled timeout after 2000ms";
            warn("timeout after 2000ms");
            return RegistrationResult::InstallTimeout;
        }
        // Auto-launch is set only after the key reads as installed.
        const vr::EVRApplicationError autoLaunch = apps->SetApplicationAutoLaunch(appKey.c_str(), true);
        if (autoLaunch != vr::VRApplicationError_None) {
            return reportRefusal(RegistrationResult::AutoLaunchFailed, "SetApplicationAutoLaunch: ", autoLaunch);
        }
        info("manifest registered + auto-launch enabled: ", appKey);
        // Cleared so that getLastError describes only the most recent call.
        lastError.clear();
        return RegistrationResult::Ok;
    }

    RegistrationResult unregisterManifest() override {
        const std::string utf8Path = platform::wideToUtf8(manifestPath);
        if (utf8Path.empty()) {
            return rejectPath(RegistrationResult::RemoveFailed, "manifest path empty or invalid");
        }
        // Unlike registerManifest, removal does not reject a forward slash; only an empty path is
        // refused.
        const vr::EVRApplicationError removed = apps->RemoveApplicationManifest(utf8Path.c_str());
        if (removed != vr::VRApplicationError_None) {
            return reportRefusal(RegistrationResult::RemoveFailed, "RemoveApplicationManifest: ", removed);
        }
        info("manifest removed: ", appKey);
        lastError.clear();
        return RegistrationResult::Ok;
    }

    RegistrationResult ensureRegistered() override {
        // An installed key returns Ok at once without setting auto-launch again.
        if (apps->IsApplicationInstalled(appKey.c_str())) {
            lastError.clear();
            return RegistrationResult::Ok;
        }
        return registerManifest();
    }

    std::string getLastError() const override { return lastError; }

private:
    // Path problems are logged at error level, while runtime refusals go through warn in
    // reportRefusal.
    RegistrationResult rejectPath(RegistrationResult result, std::string text) {
        lastError = std::move(text);
        error(lastError);
        return result;
    }

    RegistrationResult reportRefusal(RegistrationResult result, const char* operation, vr::EVRApplicationError code) {
        // The name comes from the surface, which in production falls back to
        // vrApplicationErrorName when the runtime is absent.
        const char* name = apps->GetApplicationsErrorNameFromEnum(code);
        // A runtime may have no name for a value; appending its null would crash the registration.
        lastError = std::string(operation) + (name != nullptr ? name : kUnknownErrorName);
        warn(lastError);
        return result;
    }

    IVRApplicationsSurface* apps;
    std::string appKey;
    std::wstring manifestPath;
    std::string lastError;
};

class StubManifestRegistrar final : public IManifestRegistrar {
public:
    // Every operation answers Unavailable, so callers can tell the stub apart from a refusal by
    // the runtime.
    RegistrationResult registerManifest() override { return RegistrationResult::Unavailable; }
    RegistrationResult unregisterManifest() override { return RegistrationResult::Unavailable; }
    RegistrationResult ensureRegistered() override { return RegistrationResult::Unavailable; }
    std::string getLastError() const override { return "OpenVR not available at build time"; }
};

}  // namespace

std::wstring resolveManifestPath() {
    std::wstring buf = platform::executablePath().path;
    if (buf.empty()) {
        error("GetModuleFileNameW failed or truncated");
        return {};
    }
    // size() + 1 counts the terminator that std::wstring keeps after its last character. The call
    // writes a new terminator in place, for example cutting C:\dir\app.exe to C:\dir.
    if (FAILED(PathCchRemoveFileSpec(buf.data(), buf.size() + 1))) {
        error("PathCchRemoveFileSpec failed");
        return {};
    }
    // Trims the string to the shortened path, so the result reads C:\dir\app.vrmanifest.
    buf.resize(wcslen(buf.c_str()));
    return buf + L"\\app.vrmanifest";
}

std::unique_ptr<IManifestRegistrar> createManifestRegistrar() {
    // One adapter for the whole process: every registrar from this factory points at it, and it
    // outlives them all.
    static VRApplicationsAdapter adapter;
    std::wstring manifestPath = resolveManifestPath();
    if (manifestPath.empty()) {
        error("createManifestRegistrar: manifest path resolution failed; returning stub");
        return std::make_unique<StubManifestRegistrar>();
    }
    return std::make_unique<ManifestRegistrarImpl>(&adapter, kAppKey, std::move(manifestPath));
}

// No path is resolved here. An empty path passes through and is refused only when registerManifest
// or unregisterManifest runs.
std::unique_ptr<IManifestRegistrar> createManifestRegistrar(IVRApplicationsSurface* apps, std::string appKey,
                                                            std::wstring manifestPath) {
    return std::make_unique<ManifestRegistrarImpl>(apps, std::move(appKey), std::move(manifestPath));
}

// Used when no runtime interface exists, and as the fallback that reportRefusal reaches through
// the adapter.
const char* vrApplicationErrorName(vr::EVRApplicationError error) {
    switch (error) {
    case vr::VRApplicationError_None: return "VRApplicationError_None";
    case vr::VRApplicationError_AppKeyAlreadyExists: return "VRApplicationError_AppKeyAlreadyExists";
    case vr::VRApplicationError_NoManifest: return "VRApplicationError_NoManifest";
    case vr::VRApplicationError_NoApplication: return "VRApplicationError_NoApplication";
    case vr::VRApplicationError_InvalidIndex: return "VRApplicationError_InvalidIndex";
    case vr::VRApplicationError_UnknownApplication: return "VRApplicationError_UnknownApplication";
    case vr::VRApplicationError_IPCFailed: return "VRApplicationError_IPCFailed";
    case vr::VRApplicationError_ApplicationAlreadyRunning: return "VRApplicationError_ApplicationAlreadyRunning";
    case vr::VRApplicationError_InvalidManifest: return "VRApplicationError_InvalidManifest";
    case vr::VRApplicationError_InvalidApplication: return "VRApplicationError_InvalidApplication";
    case vr::VRApplicationError_LaunchFailed: return "VRApplicationError_LaunchFailed";
    case vr::VRApplicationError_ApplicationAlreadyStarting: return "VRApplicationError_ApplicationAlreadyStarting";
    case vr::VRApplicationError_LaunchInProgress: return "VRApplicationError_LaunchInProgress";
    case vr::VRApplicationError_OldApplicationQuitting: return "VRApplicationError_OldApplicationQuitting";
    case vr::VRApplicationError_TransitionAborted: return "VRApplicationError_TransitionAborted";
    case vr::VRApplicationError_IsTemplate: return "VRApplicationError_IsTemplate";
    case vr::VRApplicationError_SteamVRIsExiting: return "VRApplicationError_SteamVRIsExiting";
    case vr::VRApplicationError_BufferTooSmall: return "VRApplicationError_BufferTooSmall";
    case vr::VRApplicationError_PropertyNotSet: return "VRApplicationError_PropertyNotSet";
    case vr::VRApplicationError_UnknownProperty: return "VRApplicationError_UnknownProperty";
    case vr::VRApplicationError_InvalidParameter: return "VRApplicationError_InvalidParameter";
    // The SDK's VRApplicationError_NotImplemented (300) and anything newer.
    default: break;
    }
    // Any value with no case above is named with the same text reportRefusal uses for a null name.
    return kUnknownErrorName;
}

}  // namespace quorin::steamvr
