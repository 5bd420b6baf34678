// The OpenVR stand-in: no runtime unless a test has installed a simulated one.
#include "platform/openvr/openvr.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/openvr/openvr_simulation.h"

namespace quorin::openvr_simulation {

// State of one installed simulated runtime: the script's answers, the events still to deliver, the
// record of calls, and how many times IsApplicationInstalled has been asked; a SimulatedRuntime
// owns it, and the global pointer below makes it visible to the vr entry points.
struct Simulation {
    RuntimeScript script;
    // Seeded from the script and extended by queueEvent; PollNextEvent takes from the front, so
    // events come out in the order they were queued.
    std::deque<uint32_t> events;
    RuntimeRecord record;
    int installedCalls = 0;
    // The names handed out as const char*; a map keeps each text at a fixed address.
    std::map<int, std::string> errorNames;
};

}  // namespace quorin::openvr_simulation

namespace {

using quorin::openvr_simulation::ApplicationsCall;
using quorin::openvr_simulation::Simulation;

// Guards the global pointer and every read or write of the Simulation it points to; each entry
// point and each SimulatedRuntime member takes it.
std::mutex simulationMutex;
// A plain pointer rather than an object with a destructor: a VR input released by an exit-time
// destructor may still call VR_Shutdown after this unit's own globals would have been destroyed.
Simulation* simulation = nullptr;

// The caller holds simulationMutex; with no simulation installed nothing is recorded, so entry
// points can call this unconditionally.
void recordCall(const char* name) {
    if (simulation) {
        simulation->record.calls.emplace_back(name);
    }
}

// Unlike recordCall this dereferences simulation without a check: callers must hold the lock and
// have tested for null. The operation also goes into calls, so it interleaves with the
// vr-namespace entry points in call order.
void recordApplicationsCall(ApplicationsCall call) {
    simulation->record.calls.push_back(call.operation);
    simulation->record.applicationsCalls.push_back(std::move(call));
}

bool simulationRunning() {
    return simulation && simulation->record.running;
}

class SimulatedSystem final : public vr::IVRSystem {
public:
    // The size is recorded before it is validated, so a test sees a wrong size that was passed. A
    // wrong size or a null event leaves the queue untouched, as does polling while not running.
    bool PollNextEvent(vr::VREvent_t* pEvent, uint32_t uncbVREvent) override {
        std::lock_guard<std::mutex> lock(simulationMutex);
        recordCall("PollNextEvent");
        if (!simulationRunning()) {
            return false;
        }
        simulation->record.pollSizes.push_back(uncbVREvent);
        if (pEvent == nullptr || uncbVREvent != sizeof(vr::VREvent_t) || simulation->events.empty()) {
            return false;
        }
        // The payload is zeroed so the event type is the only data delivered.
        std::memset(pEvent, 0, sizeof(vr::VREvent_t));
        pEvent->eventType = simulation->events.front();
        simulation->events.pop_front();
        return true;
    }

    void AcknowledgeQuit_Exiting() override {
        std::lock_guard<std::mutex> lock(simulationMutex);
        recordCall("AcknowledgeQuit_Exiting");
    }
};

class SimulatedApplications final : public vr::IVRApplications {
public:
    vr::EVRApplicationError AddApplicationManifest(const char* pchApplicationManifestFullPath,
                                                   bool bTemporary) override {
        std::lock_guard<std::mutex> lock(simulationMutex);
        if (!simulation) {
            return vr::VRApplicationError_IPCFailed;
        }
        recordApplicationsCall({"AddApplicationManifest", textOf(pchApplicationManifestFullPath), bTemporary, 0});
        return simulation->script.addManifestResult;
    }

    vr::EVRApplicationError RemoveApplicationManifest(const char* pchApplicationManifestFullPath) override {
        std::lock_guard<std::mutex> lock(simulationMutex);
        if (!simulation) {
            return vr::VRApplicationError_IPCFailed;
        }
        recordApplicationsCall({"RemoveApplicationManifest", textOf(pchApplicationManifestFullPath), false, 0});
        return simulation->script.removeManifestResult;
    }

    bool IsApplicationInstalled(const char* pchAppKey) override {
        std::lock_guard<std::mutex> lock(simulationMutex);
        if (!simulation) {
            return false;
        }
        recordApplicationsCall({"IsApplicationInstalled", textOf(pchAppKey), false, 0});
        // The counter advances on every call, including those answered false. Example: with
        // installedFromCall 3, calls 1 and 2 answer false and call 3 onward answers true; with 0
        // or a negative value the answer is never true.
        const int call = ++simulation->installedCalls;
        const int from = simulation->script.installedFromCall;
        return from > 0 && call >= from;
    }

    vr::EVRApplicationError SetApplicationAutoLaunch(const char* pchAppKey, bool bAutoLaunch) override {
        std::lock_guard<std::mutex> lock(simulationMutex);
        if (!simulation) {
            return vr::VRApplicationError_IPCFailed;
        }
        recordApplicationsCall({"SetApplicationAutoLaunch", textOf(pchAppKey), bAutoLaunch, 0});
        return simulation->script.autoLaunchResult;
    }

    const char* GetApplicationsErrorNameFromEnum(vr::EVRApplicationError error) override {
        std::lock_guard<std::mutex> lock(simulationMutex);
        if (!simulation) {
            return "";
        }
        recordApplicationsCall({"GetApplicationsErrorNameFromEnum", {}, false, static_cast<int>(error)});
        // try_emplace builds the name only the first time a value is asked for. std::map nodes do
        // not move, so the returned pointer stays valid until the Simulation is deleted.
        const auto entry = simulation->errorNames.try_emplace(
            static_cast<int>(error), quorin::openvr_simulation::SimulatedRuntime::errorName(error));
        return entry.first->second.c_str();
    }

private:
    static std::string textOf(const char* text) { return text != nullptr ? text : "(null)"; }
};

// Stateless singletons handed out by VR_Init and VRApplications; all mutable state lives behind
// the simulation pointer.
SimulatedSystem simulatedSystem;
SimulatedApplications simulatedApplications;

}  // namespace

namespace vr {

// With no simulation the result is InstallationNotFound and nothing is recorded. With a simulation
// whose runtimeInstalled is false, the call is recorded but still fails the same way. With
// initError 100 scripted, running becomes false and null is returned.
IVRSystem* VR_Init(EVRInitError* peError, EVRApplicationType eApplicationType, const char* pStartupInfo) {
    std::lock_guard<std::mutex> lock(simulationMutex);
    EVRInitError result = VRInitError_Init_InstallationNotFound;
    if (simulation) {
        recordCall("VR_Init");
        simulation->record.initTypes.push_back(eApplicationType);
        simulation->record.initStartupInfo.emplace_back(pStartupInfo != nullptr ? pStartupInfo : "(null)");
        if (simulation->script.runtimeInstalled) {
            result = simulation->script.initError;
        }
        simulation->record.running = result == VRInitError_None;
    }
    if (peError != nullptr) {
        *peError = result;
    }
    return result == VRInitError_None ? &simulatedSystem : nullptr;
}

void VR_Shutdown() {
    std::lock_guard<std::mutex> lock(simulationMutex);
    if (simulation) {
        recordCall("VR_Shutdown");
        simulation->record.running = false;
    }
}

bool VR_IsRuntimeInstalled() {
    std::lock_guard<std::mutex> lock(simulationMutex);
    recordCall("VR_IsRuntimeInstalled");
    return simulation && simulation->script.runtimeInstalled;
}

bool VR_IsHmdPresent() {
    std::lock_guard<std::mutex> lock(simulationMutex);
    recordCall("VR_IsHmdPresent");
    return simulation && simulation->script.runtimeInstalled && simulation->script.hmdPresent;
}

// The lock covers only the recording: the returned texts are string literals and touch no shared
// state.
const char* VR_GetVRInitErrorAsEnglishDescription(EVRInitError error) {
    {
        std::lock_guard<std::mutex> lock(simulationMutex);
        recordCall("VR_GetVRInitErrorAsEnglishDescription");
    }
    switch (error) {
    case VRInitError_None:
        return "No error";
    case VRInitError_Init_InstallationNotFound:
        return "OpenVR runtime not installed (this build has no binding to a real OpenVR runtime)";
    }
    return "Unknown OpenVR initialization error";
}

IVRApplications* VRApplications() {
    std::lock_guard<std::mutex> lock(simulationMutex);
    recordCall("VRApplications");
    // Null unless a VR_Init succeeded and no VR_Shutdown has followed it.
    return simulationRunning() ? &simulatedApplications : nullptr;
}

}  // namespace vr

namespace quorin::openvr_simulation {

SimulatedRuntime::SimulatedRuntime(RuntimeScript script) : installed(new Simulation()) {
    // The events are copied before the script is moved, because the move may leave script.events
    // empty.
    installed->events.assign(script.events.begin(), script.events.end());
    installed->script = std::move(script);
    std::lock_guard<std::mutex> lock(simulationMutex);
    // A newer runtime overwrites the pointer to an older one without deleting it; the older one
    // still owns and later deletes its own Simulation.
    simulation = installed;
}

SimulatedRuntime::~SimulatedRuntime() {
    {
        std::lock_guard<std::mutex> lock(simulationMutex);
        // The global is cleared only if it still points to this runtime's Simulation, so
        // destroying an older one leaves a newer installation in place.
        if (simulation == installed) {
            simulation = nullptr;
        }
    }
    delete installed;
}

// This acts on this runtime's own Simulation even after a newer one has taken its place.
void SimulatedRuntime::queueEvent(uint32_t eventType) {
    std::lock_guard<std::mutex> lock(simulationMutex);
    installed->events.push_back(eventType);
}

// The record is returned as a copy made under the lock, so it cannot change while the test reads
// it.
RuntimeRecord SimulatedRuntime::record() const {
    std::lock_guard<std::mutex> lock(simulationMutex);
    return installed->record;
}

// For example, 105 gives "SimulatedApplicationError_105".
std::string SimulatedRuntime::errorName(int value) {
    return "SimulatedApplicationError_" + std::to_string(value);
}

}  // namespace quorin::openvr_simulation
