// Test-only control of the OpenVR stand-in: installs a simulated runtime in the process, with
// scripted answers and a record of every call the program makes into the `vr` namespace. Nothing in
// the program itself includes this header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/openvr/openvr.h"

namespace quorin::openvr_simulation {

// What the simulated runtime is and how it answers.
struct RuntimeScript {
    bool runtimeInstalled = true;
    bool hmdPresent = true;
    // What VR_Init reports while the runtime is installed.
    vr::EVRInitError initError = vr::VRInitError_None;
    // Event types queued before start-up, delivered in order by PollNextEvent.
    std::vector<uint32_t> events;
    vr::EVRApplicationError addManifestResult = vr::VRApplicationError_None;
    vr::EVRApplicationError autoLaunchResult = vr::VRApplicationError_None;
    vr::EVRApplicationError removeManifestResult = vr::VRApplicationError_None;
    // IsApplicationInstalled answers true from this call on (counting from 1); 0 means never.
    int installedFromCall = 1;
};

// One call into the applications interface, with its arguments.
struct ApplicationsCall {
    std::string operation;  // "AddApplicationManifest", "IsApplicationInstalled", ...
    std::string text;       // the manifest path or the application key; empty for error names
    bool flag = false;      // the temporary or auto-launch flag
    int value = 0;          // the error value asked for by GetApplicationsErrorNameFromEnum
};

// Everything the program did to the simulated runtime so far.
struct RuntimeRecord {
    // Every entry point in call order: "VR_IsRuntimeInstalled", "VR_IsHmdPresent", "VR_Init",
    // "VR_Shutdown", "VR_GetVRInitErrorAsEnglishDescription", "VRApplications", "PollNextEvent",
    // "AcknowledgeQuit_Exiting", and the operations of ApplicationsCall.
    std::vector<std::string> calls;
    std::vector<vr::EVRApplicationType> initTypes;
    std::vector<std::string> initStartupInfo;  // "(null)" when none was given
    std::vector<uint32_t> pollSizes;
    std::vector<ApplicationsCall> applicationsCalls;
    bool running = false;  // between a successful VR_Init and VR_Shutdown
};

struct Simulation;

// Installs a simulated runtime for its lifetime; the stand-in reports no runtime again once it is
// destroyed. A newer one takes the place of an older one still alive.
class SimulatedRuntime {
public:
    explicit SimulatedRuntime(RuntimeScript script = {});
    ~SimulatedRuntime();
    SimulatedRuntime(const SimulatedRuntime&) = delete;
    SimulatedRuntime& operator=(const SimulatedRuntime&) = delete;

    void queueEvent(uint32_t eventType);
    RuntimeRecord record() const;
    // The name the simulated runtime gives for an application error, distinct from the enumerator
    // names, so that tests can tell a forwarded name from one made up by the caller.
    static std::string errorName(int value);

private:
    Simulation* installed;
};

}  // namespace quorin::openvr_simulation
