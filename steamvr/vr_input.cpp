/*
 * Connects the client to SteamVR through OpenVR started as a background application. `initialize`
 * publishes the runtime's system pointer and then sets the initialized flag. `pollEvents` drains
 * the runtime's queue and passes each event to `handleVrEvent` through two adapters, which
 * acknowledge a quit and turn it into a `QuitRequested` notification. Notifications go to the one
 * callback, under `callbackMutex`. `StubVRInput` answers the same interface with no runtime at
 * all.
 */
#include "steamvr/vr_input.h"

#include <chrono>
#include <utility>

#include "logging/logger.h"

namespace quorin::steamvr {

using common::debug;
using common::error;
using common::info;
using common::warn;

// Only the quit event is handled, and the acknowledgement goes to the runtime before the sink
// hears of it.
void handleVrEvent(IVRSystemSeam& system, IEventSink& sink, std::uint32_t eventType) {
    if (eventType != vr::VREvent_Quit) {
        return;
    }
    info("SteamVR quit event received");
    system.AcknowledgeQuit_Exiting();
    sink.notify(VREventType::QuitRequested);
}

OpenVRInput::OpenVRInput() {
    debug("Created OpenVR input handler");
}

OpenVRInput::~OpenVRInput() {
    shutdown();
}

// Returns true at once when already initialized, so a second call neither restarts the runtime nor
// repeats the `RuntimeInitialized` notification.
bool OpenVRInput::initialize() {
    if (initialized.load()) {
        return true;
    }
    info("Initializing OpenVR input");
    if (!vr::VR_IsRuntimeInstalled()) {
        setLastError("OpenVR runtime is not installed");
        error("OpenVR runtime is not installed");
        return false;
    }
    // A missing HMD only warns: initialization still goes on. The message stays in `lastError`
    // even if `VR_Init` then succeeds.
    if (!vr::VR_IsHmdPresent()) {
        setLastError("No HMD detected");
        warn("No HMD detected");
    }
    vr::EVRInitError initError = vr::VRInitError_None;
    vr::IVRSystem* started = vr::VR_Init(&initError, vr::VRApplication_Background, nullptr);
    if (initError != vr::VRInitError_None) {
        const std::string text =
            std::string("Failed to initialize OpenVR: ") + vr::VR_GetVRInitErrorAsEnglishDescription(initError);
        setLastError(text);
        error(text);
        // Keeps `system` null after a failed start, so `pollEvents` and `processEvent` see no
        // runtime.
        system.store(nullptr);
        return false;
    }
    // The pointer is stored before `initialized` becomes true, so a thread that reads
    // `initialized` as true also finds the pointer.
    system.store(started);
    initialized.store(true);
    info("OpenVR initialized successfully");
    notify(VREventType::RuntimeInitialized);
    return true;
}

void OpenVRInput::shutdown() {
    if (!initialized.load()) {
        return;
    }
    info("Shutting down OpenVR input");
    // Clears the pointer before the runtime stops, so later loads get null rather than an
    // interface of a stopped runtime.
    system.store(nullptr);
    vr::VR_Shutdown();
    initialized.store(false);
    notify(VREventType::RuntimeShutdown);
}

bool OpenVRInput::isInitialized() const {
    return initialized.load();
}

bool OpenVRInput::isRuntimeAvailable() const {
    return vr::VR_IsRuntimeInstalled() && vr::VR_IsHmdPresent();
}

void OpenVRInput::pollEvents() {
    if (!initialized.load()) {
        return;
    }
    vr::IVRSystem* current = system.load();
    if (current == nullptr) {
        return;
    }
    // The runtime's DLL is built by another compiler: PollNextEvent and AcknowledgeQuit_Exiting
    // take and return only scalars and pointers, where its layout of the interface and ours agree.
    // A method that returns a structure by value would not be safe to call.
    vr::VREvent_t event{};
    // Repeats until the queue is empty. The size tells the runtime how large our event structure
    // is.
    while (current->PollNextEvent(&event, sizeof(vr::VREvent_t))) {
        processEvent(event);
    }
}

void OpenVRInput::setEventCallback(std::function<void(const VREvent&)> callback) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    eventCallback = std::move(callback);
}

std::string OpenVRInput::getRuntimeName() const {
    return "OpenVR (SteamVR)";
}

std::string OpenVRInput::getLastError() const {
    std::lock_guard<std::mutex> lock(lastErrorMutex);
    return lastError;
}

void OpenVRInput::VRSystemAdapter::AcknowledgeQuit_Exiting() {
    if (system != nullptr) {
        system->AcknowledgeQuit_Exiting();
    }
}

void OpenVRInput::EventSinkAdapter::notify(VREventType type) {
    input->notify(type);
}

void OpenVRInput::notify(VREventType type) {
    // The callback runs with `callbackMutex` held, so it must not call `setEventCallback` on this
    // object.
    std::lock_guard<std::mutex> lock(callbackMutex);
    if (!eventCallback) {
        return;
    }
    VREvent event;
    event.type = type;
    // For example, a steady clock at 12.3456 s since its epoch gives `timestampMs` 12345.
    event.timestampMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    eventCallback(event);
}

void OpenVRInput::processEvent(const vr::VREvent_t& event) {
    // The adapters are rebuilt for each event from the current pointer. A null pointer makes the
    // acknowledgement a no-op (see `AcknowledgeQuit_Exiting`), while the sink is still notified.
    VRSystemAdapter sysAdapter(system.load());
    EventSinkAdapter sinkAdapter(this);
    handleVrEvent(sysAdapter, sinkAdapter, event.eventType);
}

void OpenVRInput::setLastError(std::string text) {
    std::lock_guard<std::mutex> lock(lastErrorMutex);
    lastError = std::move(text);
}

// Always succeeds and never notifies the callback, while `isRuntimeAvailable` still reports false.
bool StubVRInput::initialize() {
    info("Initializing VR input (stub implementation)");
    initialized.store(true);
    return true;
}

void StubVRInput::shutdown() {
    info("Shutting down VR input (stub)");
    initialized.store(false);
}

bool StubVRInput::isInitialized() const {
    return initialized.load();
}

bool StubVRInput::isRuntimeAvailable() const {
    return false;
}

void StubVRInput::pollEvents() {}

void StubVRInput::setEventCallback(std::function<void(const VREvent&)> callback) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    eventCallback = std::move(callback);
}

std::string StubVRInput::getRuntimeName() const {
    return "Stub VR Runtime";
}

std::string StubVRInput::getLastError() const {
    return lastError;
}

std::unique_ptr<IVRInput> createVRInput() {
    return std::make_unique<OpenVRInput>();
}

std::unique_ptr<IVRInput> createStubVRInput() {
    return std::make_unique<StubVRInput>();
}

}  // namespace quorin::steamvr
