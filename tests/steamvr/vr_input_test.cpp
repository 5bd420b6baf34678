#include "steamvr/vr_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_openvr.h"
#include "tests/support/log_capture.h"

using namespace quorin;
using namespace quorin::steamvr;
using common::LogLevel;
using test::FakeOpenVR;
using test::FakeOpenVRScript;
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

FakeOpenVRScript withEvents(std::vector<uint32_t> events) {
    FakeOpenVRScript script;
    script.events = std::move(events);
    return script;
}

}  // namespace

TEST(OpenVRInputStartUp, StartsAsBackgroundApplicationAndReportsIt) {
    FakeOpenVR runtime;
    LogCapture log(LogLevel::DEBUG);
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());

    EXPECT_FALSE(input->isInitialized());
    EXPECT_TRUE(input->initialize());
    EXPECT_TRUE(input->isInitialized());

    const auto inits = runtime.callsTo("VR_InitInternal2");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0]["applicationType"], vr::VRApplication_Background);
    EXPECT_TRUE(inits[0]["startupInfo"].is_null());
    // The header's VR_Init takes the system interface of the version this client is built for.
    EXPECT_EQ(runtime.callsTo("VR_GetGenericInterface").at(0)["version"], "IVRSystem_022");
    EXPECT_EQ(recorder.types(), std::vector<VREventType>{VREventType::RuntimeInitialized});
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Created OpenVR input handler", "Initializing OpenVR input",
                                                        "OpenVR initialized successfully"}));
    EXPECT_EQ(input->getLastError(), "");
    EXPECT_EQ(input->getRuntimeName(), "OpenVR (SteamVR)");
}

TEST(OpenVRInputStartUp, SecondInitializeDoesNothing) {
    FakeOpenVR runtime;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());
    ASSERT_TRUE(input->initialize());
    const std::size_t callsBefore = runtime.record().size();

    LogCapture log(LogLevel::DEBUG);
    EXPECT_TRUE(input->initialize());

    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(runtime.record().size(), callsBefore);
    EXPECT_EQ(recorder.types().size(), 1u);
}

TEST(OpenVRInputStartUp, WithoutAnyRuntimeFailsAndDoesNotStart) {
    struct Case {
        const char* name;
        bool script;
    };
    for (const Case& c : {Case{"runtime reported as not installed", true}, Case{"no script: nothing there", false}}) {
        SCOPED_TRACE(c.name);
        FakeOpenVRScript script;
        script.runtimeInstalled = false;
        std::optional<FakeOpenVR> runtime;
        if (c.script) {
            runtime.emplace(script);
        }
        LogCapture log;
        auto input = createVRInput();

        EXPECT_FALSE(input->isRuntimeAvailable());
        EXPECT_FALSE(input->initialize());

        EXPECT_FALSE(input->isInitialized());
        EXPECT_EQ(input->getLastError(), "OpenVR runtime is not installed");
        EXPECT_TRUE(log.contains(LogLevel::ERROR, "OpenVR runtime is not installed"));
        input->pollEvents();
        if (runtime) {
            EXPECT_EQ(runtime->count("VR_InitInternal2"), 0);
            EXPECT_EQ(runtime->count("PollNextEvent"), 0);
        }
    }
}

TEST(OpenVRInputStartUp, MissingHeadsetIsWarnedButDoesNotStopStartUp) {
    FakeOpenVRScript script;
    script.hmdPresent = false;
    FakeOpenVR runtime(script);
    LogCapture log;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());

    EXPECT_TRUE(input->initialize());

    EXPECT_TRUE(log.contains(LogLevel::WARN, "No HMD detected"));
    EXPECT_EQ(input->getLastError(), "No HMD detected");
    EXPECT_EQ(recorder.types(), std::vector<VREventType>{VREventType::RuntimeInitialized});
    EXPECT_EQ(runtime.calls({"VR_GetInitToken", "VR_IsInterfaceVersionValid", "VR_GetGenericInterface"}),
              (std::vector<std::string>{"VR_IsRuntimeInstalled", "VR_IsHmdPresent", "VR_InitInternal2"}));
}

TEST(OpenVRInputStartUp, FailedInitLeavesItReadyToTryAgain) {
    FakeOpenVRScript script;
    script.initError = vr::VRInitError_Init_HmdNotFound;
    FakeOpenVR runtime(script);
    LogCapture log;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());

    EXPECT_FALSE(input->initialize());
    // The runtime's own English text for the error.
    const std::string expected =
        "Failed to initialize OpenVR: " + test::fakeInitErrorDescription(vr::VRInitError_Init_HmdNotFound);
    EXPECT_EQ(input->getLastError(), expected);
    EXPECT_TRUE(log.contains(LogLevel::ERROR, expected));
    EXPECT_FALSE(input->isInitialized());
    EXPECT_TRUE(recorder.types().empty());

    input->pollEvents();
    EXPECT_EQ(runtime.count("PollNextEvent"), 0);

    // The runtime comes up later; the next attempt starts over from the beginning.
    runtime.rescript({});
    log.clear();
    EXPECT_TRUE(input->initialize());
    const auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Initializing OpenVR input"), 1);
    EXPECT_EQ(runtime.count("VR_IsRuntimeInstalled"), 2);
    // The earlier failure stays the last error text after a success.
    EXPECT_EQ(input->getLastError(), expected);
}

TEST(OpenVRInputStartUp, RuntimeWithoutInterfacesStartsButPollsNothing) {
    FakeOpenVRScript script;
    script.interfaces = false;
    script.events = {vr::VREvent_Quit};
    FakeOpenVR runtime(script);
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());

    EXPECT_TRUE(input->initialize());
    input->pollEvents();
    input->shutdown();

    EXPECT_EQ(recorder.types(),
              (std::vector<VREventType>{VREventType::RuntimeInitialized, VREventType::RuntimeShutdown}));
    EXPECT_EQ(runtime.count("PollNextEvent"), 0);
    EXPECT_EQ(runtime.count("VR_ShutdownInternal"), 1);
}

TEST(OpenVRInputStartUp, RuntimeAvailableNeedsRuntimeAndHeadset) {
    struct Case {
        const char* name;
        bool runtimeInstalled;
        bool hmdPresent;
        bool available;
        int headsetChecks;
    };
    const Case cases[] = {
        {"runtime and headset", true, true, true, 1},
        {"runtime without headset", true, false, false, 1},
        {"no runtime: the headset is not asked for", false, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenVRScript script;
        script.runtimeInstalled = c.runtimeInstalled;
        script.hmdPresent = c.hmdPresent;
        FakeOpenVR runtime(script);
        auto input = createVRInput();
        EXPECT_EQ(input->isRuntimeAvailable(), c.available);
        EXPECT_EQ(runtime.count("VR_IsHmdPresent"), c.headsetChecks);
    }
}

TEST(OpenVRInputShutdown, ShutsDownOnceAndReportsIt) {
    FakeOpenVR runtime;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());
    ASSERT_TRUE(input->initialize());

    LogCapture log;
    input->shutdown();
    input->shutdown();

    EXPECT_FALSE(input->isInitialized());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Shutting down OpenVR input"});
    EXPECT_EQ(runtime.count("VR_ShutdownInternal"), 1);
    EXPECT_EQ(recorder.types(), (std::vector<VREventType>{VREventType::RuntimeInitialized,
                                                          VREventType::RuntimeShutdown}));

    // It can be started again after a shutdown, and polls the new runtime's queue.
    EXPECT_TRUE(input->initialize());
    EXPECT_EQ(runtime.count("VR_InitInternal2"), 2);
    runtime.queueEvent(vr::VREvent_Quit);
    input->pollEvents();
    EXPECT_EQ(recorder.types().back(), VREventType::QuitRequested);
}

TEST(OpenVRInputShutdown, NeverInitializedDoesNothing) {
    FakeOpenVR runtime;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());

    LogCapture log(LogLevel::DEBUG);
    input->shutdown();
    input.reset();

    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(runtime.count("VR_ShutdownInternal"), 0);
    EXPECT_TRUE(recorder.types().empty());
}

TEST(OpenVRInputShutdown, DestroyingAnInitializedInputShutsOpenVRDown) {
    FakeOpenVR runtime;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());
    ASSERT_TRUE(input->initialize());

    input.reset();

    EXPECT_EQ(runtime.count("VR_ShutdownInternal"), 1);
    EXPECT_EQ(runtime.calls().back(), "VR_ShutdownInternal");
    EXPECT_EQ(recorder.types().back(), VREventType::RuntimeShutdown);
}

TEST(OpenVRInputEvents, OnePollDrainsTheQueueAndReportsEachQuitOnce) {
    FakeOpenVR runtime(withEvents({vr::VREvent_Quit, 100, vr::VREvent_Quit, 701, 0}));
    EventRecorder recorder;
    auto input = createVRInput();
    ASSERT_TRUE(input->initialize());
    input->setEventCallback(recorder.callback());

    LogCapture log;
    input->pollEvents();

    const auto polls = runtime.callsTo("PollNextEvent");
    ASSERT_EQ(polls.size(), 6u);
    for (const auto& poll : polls) {
        EXPECT_EQ(poll["size"], 64);
    }
    EXPECT_TRUE(polls.back()["event"].is_null());
    EXPECT_EQ(runtime.count("AcknowledgeQuit_Exiting"), 2);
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
    FakeOpenVR runtime(withEvents({vr::VREvent_Quit}));
    auto input = createVRInput();
    ASSERT_TRUE(input->initialize());

    LogCapture log;
    input->pollEvents();

    EXPECT_TRUE(log.contains(LogLevel::INFO, "SteamVR quit event received"));
    EXPECT_EQ(runtime.count("AcknowledgeQuit_Exiting"), 1);
}

TEST(OpenVRInputEvents, CallbackSetLaterMissesEarlierEventsAndEmptyOneClearsIt) {
    FakeOpenVR runtime;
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
    FakeOpenVR runtime;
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
    FakeOpenVR runtime(withEvents({vr::VREvent_Quit}));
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
    EXPECT_EQ(runtime.count("AcknowledgeQuit_Exiting"), 1);
    input->shutdown();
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
