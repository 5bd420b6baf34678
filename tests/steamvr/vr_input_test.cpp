#include "steamvr/vr_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/openvr/openvr_simulation.h"
#include "tests/support/log_capture.h"

using namespace quorin;
using namespace quorin::steamvr;
using common::LogLevel;
using openvr_simulation::RuntimeScript;
using openvr_simulation::SimulatedRuntime;
using test::LogCapture;

namespace {

// Collects the events handed to a VR input's callback.
class EventRecorder {
public:
    std::function<void(const VREvent&)> callback() {
        return [this](const VREvent& event) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(event);
        };
    }

    std::vector<VREvent> received() const {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    std::vector<VREventType> types() const {
        std::vector<VREventType> result;
        for (const VREvent& event : received()) {
            result.push_back(event.type);
        }
        return result;
    }

private:
    mutable std::mutex mutex;
    std::vector<VREvent> events;
};

std::size_t countOf(const std::vector<std::string>& calls, const std::string& name) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
}

RuntimeScript withEvents(std::vector<uint32_t> events) {
    RuntimeScript script;
    script.events = std::move(events);
    return script;
}

}  // namespace

TEST(OpenVRInputStartUp, StartsAsBackgroundApplicationAndReportsIt) {
    SimulatedRuntime runtime;
    LogCapture log(LogLevel::DEBUG);
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());

    EXPECT_FALSE(input->isInitialized());
    EXPECT_TRUE(input->initialize());
    EXPECT_TRUE(input->isInitialized());

    const auto record = runtime.record();
    ASSERT_EQ(record.initTypes, std::vector<vr::EVRApplicationType>{vr::VRApplication_Background});
    EXPECT_EQ(record.initStartupInfo, std::vector<std::string>{"(null)"});
    EXPECT_EQ(recorder.types(), std::vector<VREventType>{VREventType::RuntimeInitialized});
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Created OpenVR input handler", "Initializing OpenVR input",
                                                        "OpenVR initialized successfully"}));
    EXPECT_EQ(input->getLastError(), "");
    EXPECT_EQ(input->getRuntimeName(), "OpenVR (SteamVR)");
}

TEST(OpenVRInputStartUp, SecondInitializeDoesNothing) {
    SimulatedRuntime runtime;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());
    ASSERT_TRUE(input->initialize());
    const std::size_t callsBefore = runtime.record().calls.size();

    LogCapture log(LogLevel::DEBUG);
    EXPECT_TRUE(input->initialize());

    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(runtime.record().calls.size(), callsBefore);
    EXPECT_EQ(recorder.types().size(), 1u);
}

TEST(OpenVRInputStartUp, WithoutAnyRuntimeFailsAndDoesNotStart) {
    LogCapture log;
    auto input = createVRInput();

    EXPECT_FALSE(input->isRuntimeAvailable());
    EXPECT_FALSE(input->initialize());

    EXPECT_FALSE(input->isInitialized());
    EXPECT_EQ(input->getLastError(), "OpenVR runtime is not installed");
    EXPECT_TRUE(log.contains(LogLevel::ERROR, "OpenVR runtime is not installed"));
    input->pollEvents();
}

TEST(OpenVRInputStartUp, MissingHeadsetIsWarnedButDoesNotStopStartUp) {
    RuntimeScript script;
    script.hmdPresent = false;
    SimulatedRuntime runtime(script);
    LogCapture log;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());

    EXPECT_TRUE(input->initialize());

    EXPECT_TRUE(log.contains(LogLevel::WARN, "No HMD detected"));
    EXPECT_EQ(input->getLastError(), "No HMD detected");
    EXPECT_EQ(recorder.types(), std::vector<VREventType>{VREventType::RuntimeInitialized});
}

TEST(OpenVRInputStartUp, FailedInitLeavesItReadyToTryAgain) {
    RuntimeScript script;
    script.initError = vr::VRInitError_Init_InstallationNotFound;
    auto runtime = std::make_unique<SimulatedRuntime>(script);
    LogCapture log;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());

    EXPECT_FALSE(input->initialize());
    const std::string expected =
        std::string("Failed to initialize OpenVR: ") +
        vr::VR_GetVRInitErrorAsEnglishDescription(vr::VRInitError_Init_InstallationNotFound);
    EXPECT_EQ(input->getLastError(), expected);
    EXPECT_TRUE(log.contains(LogLevel::ERROR, expected));
    EXPECT_FALSE(input->isInitialized());
    EXPECT_TRUE(recorder.types().empty());

    input->pollEvents();
    EXPECT_EQ(countOf(runtime->record().calls, "PollNextEvent"), 0u);

    // The runtime comes up later; the next attempt starts over from the beginning.
    runtime = std::make_unique<SimulatedRuntime>();
    log.clear();
    EXPECT_TRUE(input->initialize());
    EXPECT_EQ(countOf(log.messages(), "Initializing OpenVR input"), 1u);
    // The earlier failure stays the last error text after a success.
    EXPECT_EQ(input->getLastError(), expected);
}

TEST(OpenVRInputStartUp, RuntimeAvailableNeedsRuntimeAndHeadset) {
    struct Case {
        const char* name;
        bool runtimeInstalled;
        bool hmdPresent;
        bool available;
        std::size_t headsetChecks;
    };
    const Case cases[] = {
        {"runtime and headset", true, true, true, 1},
        {"runtime without headset", true, false, false, 1},
        {"no runtime: the headset is not asked for", false, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeScript script;
        script.runtimeInstalled = c.runtimeInstalled;
        script.hmdPresent = c.hmdPresent;
        SimulatedRuntime runtime(script);
        auto input = createVRInput();
        EXPECT_EQ(input->isRuntimeAvailable(), c.available);
        EXPECT_EQ(countOf(runtime.record().calls, "VR_IsHmdPresent"), c.headsetChecks);
    }
}

TEST(OpenVRInputShutdown, ShutsDownOnceAndReportsIt) {
    SimulatedRuntime runtime;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());
    ASSERT_TRUE(input->initialize());

    LogCapture log;
    input->shutdown();
    input->shutdown();

    EXPECT_FALSE(input->isInitialized());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Shutting down OpenVR input"});
    EXPECT_EQ(countOf(runtime.record().calls, "VR_Shutdown"), 1u);
    EXPECT_EQ(recorder.types(), (std::vector<VREventType>{VREventType::RuntimeInitialized,
                                                          VREventType::RuntimeShutdown}));

    // It can be started again after a shutdown.
    EXPECT_TRUE(input->initialize());
    EXPECT_EQ(runtime.record().initTypes.size(), 2u);
}

TEST(OpenVRInputShutdown, NeverInitializedDoesNothing) {
    SimulatedRuntime runtime;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());

    LogCapture log(LogLevel::DEBUG);
    input->shutdown();
    input.reset();

    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(countOf(runtime.record().calls, "VR_Shutdown"), 0u);
    EXPECT_TRUE(recorder.types().empty());
}

TEST(OpenVRInputShutdown, DestroyingAnInitializedInputShutsOpenVRDown) {
    SimulatedRuntime runtime;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());
    ASSERT_TRUE(input->initialize());

    input.reset();

    EXPECT_EQ(countOf(runtime.record().calls, "VR_Shutdown"), 1u);
    EXPECT_FALSE(runtime.record().running);
    EXPECT_EQ(recorder.types().back(), VREventType::RuntimeShutdown);
}

TEST(OpenVRInputEvents, OnePollDrainsTheQueueAndReportsEachQuitOnce) {
    SimulatedRuntime runtime(withEvents({vr::VREvent_Quit, 100, vr::VREvent_Quit, 701, 0}));
    EventRecorder recorder;
    auto input = createVRInput();
    ASSERT_TRUE(input->initialize());
    input->setEventCallback(recorder.callback());

    LogCapture log;
    input->pollEvents();

    const auto record = runtime.record();
    EXPECT_EQ(countOf(record.calls, "PollNextEvent"), 6u);
    EXPECT_TRUE(std::all_of(record.pollSizes.begin(), record.pollSizes.end(), [](uint32_t size) { return size == 64; }));
    EXPECT_EQ(countOf(record.calls, "AcknowledgeQuit_Exiting"), 2u);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"SteamVR quit event received", "SteamVR quit event received"}));
    EXPECT_EQ(recorder.types(), (std::vector<VREventType>{VREventType::QuitRequested, VREventType::QuitRequested}));
    // A quit leaves the input initialised; the client shuts it down in its own order.
    EXPECT_TRUE(input->isInitialized());

    log.clear();
    input->pollEvents();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(recorder.types().size(), 2u);
}

TEST(OpenVRInputEvents, QuitWithoutCallbackIsStillAcknowledged) {
    SimulatedRuntime runtime(withEvents({vr::VREvent_Quit}));
    auto input = createVRInput();
    ASSERT_TRUE(input->initialize());

    LogCapture log;
    input->pollEvents();

    EXPECT_TRUE(log.contains(LogLevel::INFO, "SteamVR quit event received"));
    EXPECT_EQ(countOf(runtime.record().calls, "AcknowledgeQuit_Exiting"), 1u);
}

TEST(OpenVRInputEvents, CallbackSetLaterMissesEarlierEventsAndEmptyOneClearsIt) {
    SimulatedRuntime runtime;
    EventRecorder recorder;
    auto input = createVRInput();
    ASSERT_TRUE(input->initialize());

    input->setEventCallback(recorder.callback());
    EXPECT_TRUE(recorder.types().empty());

    runtime.queueEvent(vr::VREvent_Quit);
    input->pollEvents();
    EXPECT_EQ(recorder.types(), std::vector<VREventType>{VREventType::QuitRequested});

    input->setEventCallback({});
    input->shutdown();
    EXPECT_EQ(recorder.types().size(), 1u);
}

TEST(OpenVRInputEvents, TimestampsFollowTheSteadyClock) {
    SimulatedRuntime runtime;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());
    const auto nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };

    const std::int64_t before = nowMs();
    ASSERT_TRUE(input->initialize());
    runtime.queueEvent(vr::VREvent_Quit);
    input->pollEvents();
    input->shutdown();
    const std::int64_t after = nowMs();

    const auto events = recorder.received();
    ASSERT_EQ(events.size(), 3u);
    std::int64_t previous = before;
    for (const VREvent& event : events) {
        EXPECT_GE(event.timestampMs, previous);
        previous = event.timestampMs;
    }
    EXPECT_LE(previous, after);
}

TEST(OpenVRInputEvents, PollingWhileAnotherThreadStartsTheRuntime) {
    SimulatedRuntime runtime(withEvents({vr::VREvent_Quit}));
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());

    std::thread starter([&] { input->initialize(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (recorder.types().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        if (input->isInitialized()) {
            input->pollEvents();
        }
        (void)input->getLastError();
        std::this_thread::yield();
    }
    starter.join();

    // The poll may see the runtime as started, and report the quit, before the starting thread has
    // reported the start-up: only the set of events is fixed.
    auto types = recorder.types();
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<VREventType>{VREventType::RuntimeInitialized, VREventType::QuitRequested}));
    EXPECT_EQ(countOf(runtime.record().calls, "AcknowledgeQuit_Exiting"), 1u);
}

TEST(VrEventHandling, OnlyTheQuitEventIsAcknowledgedAndReported) {
    class CountingSystem : public IVRSystemSeam {
    public:
        void AcknowledgeQuit_Exiting() override { ++acknowledged; }
        int acknowledged = 0;
    };
    class CollectingSink : public IEventSink {
    public:
        void notify(VREventType type) override { notified.push_back(type); }
        std::vector<VREventType> notified;
    };
    struct Case {
        std::uint32_t eventType;
        bool isQuit;
    };
    const Case cases[] = {{700, true}, {0, false}, {5, false}, {7, false}, {699, false}, {701, false}, {0xFFFFFFFF, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eventType);
        CountingSystem system;
        CollectingSink sink;
        LogCapture log;
        handleVrEvent(system, sink, c.eventType);
        EXPECT_EQ(system.acknowledged, c.isQuit ? 1 : 0);
        EXPECT_EQ(sink.notified, c.isQuit ? std::vector<VREventType>{VREventType::QuitRequested}
                                          : std::vector<VREventType>{});
        EXPECT_EQ(log.messages(), c.isQuit ? std::vector<std::string>{"SteamVR quit event received"}
                                           : std::vector<std::string>{});
    }
}

TEST(StubVRInput, AnswersWithoutAnyRuntime) {
    LogCapture log(LogLevel::DEBUG);
    EventRecorder recorder;
    auto input = createStubVRInput();
    input->setEventCallback(recorder.callback());
    EXPECT_TRUE(log.lines().empty());

    EXPECT_TRUE(input->initialize());
    EXPECT_TRUE(input->initialize());
    EXPECT_TRUE(input->isInitialized());
    EXPECT_FALSE(input->isRuntimeAvailable());
    input->pollEvents();
    input->shutdown();
    EXPECT_FALSE(input->isInitialized());
    input->shutdown();

    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Initializing VR input (stub implementation)",
                                        "Initializing VR input (stub implementation)",
                                        "Shutting down VR input (stub)", "Shutting down VR input (stub)"}));
    EXPECT_TRUE(recorder.types().empty());
    EXPECT_EQ(input->getRuntimeName(), "Stub VR Runtime");
    EXPECT_EQ(input->getLastError(), "");

    log.clear();
    input.reset();
    EXPECT_TRUE(log.lines().empty());
}
