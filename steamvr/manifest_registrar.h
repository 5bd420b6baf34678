// Registers the client's SteamVR application manifest (app.vrmanifest beside the executable) with
// auto-launch, checks that it is installed, and removes it again. The caller must have started the
// OpenVR runtime in the process first; the registrar never starts or stops it.
#pragma once

#include <memory>
#include <string>

#include <openvr.h>

namespace quorin::steamvr {

enum class RegistrationResult : int {
    Ok = 0,
    AddFailed = 1,
    InstallTimeout = 2,
    AutoLaunchFailed = 3,
    RemoveFailed = 4,
    Unavailable = 5,
};

class IManifestRegistrar {
public:
    virtual ~IManifestRegistrar() = default;
    virtual RegistrationResult registerManifest() = 0;
    virtual RegistrationResult unregisterManifest() = 0;
    virtual RegistrationResult ensureRegistered() = 0;
    virtual std::string getLastError() const = 0;
};

// The part of OpenVR's applications interface that the registrar needs; each operation keeps the
// name of the OpenVR call it stands for.
class IVRApplicationsSurface {
public:
    virtual ~IVRApplicationsSurface() = default;
    virtual vr::EVRApplicationError AddApplicationManifest(const char* manifestPath, bool temporary) = 0;
    virtual bool IsApplicationInstalled(const char* appKey) = 0;
    virtual vr::EVRApplicationError SetApplicationAutoLaunch(const char* appKey, bool autoLaunch) = 0;
    virtual vr::EVRApplicationError RemoveApplicationManifest(const char* manifestPath) = 0;
    virtual const char* GetApplicationsErrorNameFromEnum(vr::EVRApplicationError error) = 0;
};

// The registrar the client uses: key "veskar.quorin", the manifest beside the executable, over
// OpenVR's applications interface; a stub that does nothing when the path cannot be found.
std::unique_ptr<IManifestRegistrar> createManifestRegistrar();
// A registrar over the given surface, key and path; `apps` is borrowed and must outlive it.
std::unique_ptr<IManifestRegistrar> createManifestRegistrar(IVRApplicationsSurface* apps, std::string appKey,
                                                            std::wstring manifestPath);

// The full path of app.vrmanifest in the running executable's folder; empty on failure.
std::wstring resolveManifestPath();

// OpenVR's enumerator name for the error, or "VRApplicationError_Unknown" for a value it does not know.
const char* vrApplicationErrorName(vr::EVRApplicationError error);

}  // namespace quorin::steamvr
