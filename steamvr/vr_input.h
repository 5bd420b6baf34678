// The client's connection to the SteamVR runtime: OpenVR started as a background application, its
// event queue drained on request, SteamVR's quit event acknowledged and reported to one callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <openvr.h>

namespace quorin::steamvr {

enum class VREventType : std::int32_t {
    RuntimeInitialized = 5,
    RuntimeShutdown = 6,
    QuitRequested = 7,
};

struct VREvent {
    VREventType type = static_cast<VREventType>(0);
    // Steady-clock milliseconds since its epoch; comparable only within one process.
    std::int64_t timestampMs = 0;
};

class IVRInput {
public:
    virtual ~IVRInput() = default;
    virtual bool initialize() = 0;
    virtual void shutdown() = 0;
    virtual bool isInitialized() const = 0;
    virtual bool isRuntimeAvailable() const = 0;
    virtual void pollEvents() = 0;
    virtual void setEventCallback(std::function<void(const VREvent&)> callback) = 0;
    virtual std::string getRuntimeName() const = 0;
    virtual std::string getLastError() const = 0;
};

// The part of OpenVR's system interface that quit handling needs.
class IVRSystemSeam {
public:
    virtual ~IVRSystemSeam() = default;
    virtual void AcknowledgeQuit_Exiting() = 0;
};

// The part of the VR input that quit handling needs.
class IEventSink {
public:
    virtual ~IEventSink() = default;
    virtual void notify(VREventType type) = 0;
};

// Acknowledges SteamVR's quit event (700) and reports it to the sink; ignores every other event.
void handleVrEvent(IVRSystemSeam& system, IEventSink& sink, std::uint32_t eventType);

class OpenVRInput : public IVRInput {
public:
    OpenVRInput();
    ~OpenVRInput() override;
    OpenVRInput(const OpenVRInput&) = delete;
    OpenVRInput& operator=(const OpenVRInput&) = delete;

    bool initialize() override;
    void shutdown() override;
    bool isInitialized() const override;
    bool isRuntimeAvailable() const override;
    void pollEvents() override;
    void setEventCallback(std::function<void(const VREvent&)> callback) override;
    std::string getRuntimeName() const override;
    std::string getLastError() const override;

private:
    class VRSystemAdapter : public IVRSystemSeam {
    public:
        explicit VRSystemAdapter(vr::IVRSystem* system) : system(system) {}
        void AcknowledgeQuit_Exiting() override;

    private:
        vr::IVRSystem* system;
    };

    class EventSinkAdapter : public IEventSink {
    public:
        explicit EventSinkAdapter(OpenVRInput* input) : input(input) {}
        void notify(VREventType type) override;

    private:
        OpenVRInput* input;
    };

    void notify(VREventType type);
    void processEvent(const vr::VREvent_t& event);
    void setLastError(std::string text);

    // initialize runs on a background thread while the UI and manifest-registration threads read
    // these: `system` is published before `initialized` becomes true, and `lastError` has a lock.
    std::atomic<bool> initialized{false};
    std::atomic<vr::IVRSystem*> system{nullptr};
    std::string lastError;
    mutable std::mutex lastErrorMutex;
    std::function<void(const VREvent&)> eventCallback;
    std::mutex callbackMutex;
};

class StubVRInput : public IVRInput {
public:
    bool initialize() override;
    void shutdown() override;
    bool isInitialized() const override;
    bool isRuntimeAvailable() const override;
    void pollEvents() override;
    void setEventCallback(std::function<void(const VREvent&)> callback) override;
    std::string getRuntimeName() const override;
    std::string getLastError() const override;

private:
    std::atomic<bool> initialized{false};
    std::string lastError;
    std::function<void(const VREvent&)> eventCallback;
    std::mutex callbackMutex;
};

std::unique_ptr<IVRInput> createVRInput();
std::unique_ptr<IVRInput> createStubVRInput();

}  // namespace quorin::steamvr
