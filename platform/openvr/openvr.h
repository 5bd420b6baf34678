// The project's own stand-in for the OpenVR SDK header: the few declarations of the `vr` namespace
// that the client calls (system interface "IVRSystem_022", applications interface
// "IVRApplications_007"), so that the real SDK's openvr.h can take this file's place unchanged.
//
// This build carries no binding to a real OpenVR runtime: it always reports the runtime as not
// installed, and VR_Init fails with an English description of that. Tests can install a simulated
// runtime in the process through platform/openvr/openvr_simulation.h.
#pragma once

#include <cstdint>

namespace vr {

// The enumerations have fixed underlying types, so that any value a runtime reports, known or not,
// is a valid value of its type.
enum EVRInitError : int32_t {
    VRInitError_None = 0,
    VRInitError_Init_InstallationNotFound = 100,
};

enum EVRApplicationType : int32_t {
    VRApplication_Background = 3,
    VRApplication_Utility = 4,
};

enum EVRApplicationError : int32_t {
    VRApplicationError_None = 0,
    VRApplicationError_AppKeyAlreadyExists = 100,
    VRApplicationError_NoManifest = 101,
    VRApplicationError_NoApplication = 102,
    VRApplicationError_InvalidIndex = 103,
    VRApplicationError_UnknownApplication = 104,
    VRApplicationError_IPCFailed = 105,
    VRApplicationError_ApplicationAlreadyRunning = 106,
    VRApplicationError_InvalidManifest = 107,
    VRApplicationError_InvalidApplication = 108,
    VRApplicationError_LaunchFailed = 109,
    VRApplicationError_ApplicationAlreadyStarting = 110,
    VRApplicationError_LaunchInProgress = 111,
    VRApplicationError_OldApplicationQuitting = 112,
    VRApplicationError_TransitionAborted = 113,
    VRApplicationError_IsTemplate = 114,
    VRApplicationError_SteamVRIsExiting = 115,
    VRApplicationError_BufferTooSmall = 200,
    VRApplicationError_PropertyNotSet = 201,
    VRApplicationError_UnknownProperty = 202,
    VRApplicationError_InvalidParameter = 203,
};

enum EVREventType : int32_t {
    VREvent_Quit = 700,
};

// One event of the runtime's queue; callers pass sizeof(VREvent_t) to PollNextEvent.
struct VREvent_t {
    uint32_t eventType;
    uint8_t payload[60];
};
static_assert(sizeof(VREvent_t) == 64, "the runtime's event record is 64 bytes");

class IVRSystem {
public:
    // Takes the next queued event into *pEvent; false when the queue is empty.
    virtual bool PollNextEvent(VREvent_t* pEvent, uint32_t uncbVREvent) = 0;
    // Tells the runtime that the application is exiting after a quit event.
    virtual void AcknowledgeQuit_Exiting() = 0;

protected:
    ~IVRSystem() = default;
};

class IVRApplications {
public:
    virtual EVRApplicationError AddApplicationManifest(const char* pchApplicationManifestFullPath,
                                                       bool bTemporary = false) = 0;
    virtual EVRApplicationError RemoveApplicationManifest(const char* pchApplicationManifestFullPath) = 0;
    virtual bool IsApplicationInstalled(const char* pchAppKey) = 0;
    virtual EVRApplicationError SetApplicationAutoLaunch(const char* pchAppKey, bool bAutoLaunch) = 0;
    virtual const char* GetApplicationsErrorNameFromEnum(EVRApplicationError error) = 0;

protected:
    ~IVRApplications() = default;
};

// Starts the runtime for this process; on failure *peError is set and the result is null.
IVRSystem* VR_Init(EVRInitError* peError, EVRApplicationType eApplicationType,
                   const char* pStartupInfo = nullptr);
void VR_Shutdown();
bool VR_IsRuntimeInstalled();
bool VR_IsHmdPresent();
// Static English text for an initialisation error; never null.
const char* VR_GetVRInitErrorAsEnglishDescription(EVRInitError error);
// The applications interface of the runtime started by VR_Init, or null while none is running.
IVRApplications* VRApplications();

}  // namespace vr
