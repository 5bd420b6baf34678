/*
 * Checks the OpenVR input handler made by createVRInput against StandInRuntime, which plays a
 * complete or broken runtime install, records each call the SDK makes into it, and hands out
 * scripted events. The tests follow the handler's life. initialize checks the install and the
 * headset, starts OpenVR as a background application and reports RuntimeInitialized. pollEvents
 * drains the runtime's event queue, acknowledging and reporting each quit. shutdown or destruction
 * cleans up once and reports RuntimeShutdown. Events reach the tests through EventRecorder, whose
 * lock lets a start on one thread and a poll on another both report; handleVrEvent and the input
 * from createStubVRInput are checked on their own.
 */
#include "steamvr/vr_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/stand_in_runtime.h"

using namespace quorin;
using namespace quorin::steamvr;
using common::LogLevel;
using test::RuntimeInstall;
using test::StandInRuntime;
using test::StandInRuntimeScript;
using test::LogCapture;

namespace {

// Collects the events handed to a VR input's callback.
class EventRecorder {
public:
    // The returned function captures this, so the recorder must outlive every input it is handed
    // to.
    std::function<void(const VREvent&)> callback() {
        return [this](const VREvent& event) {
            // Locked because the input may call back on a different thread from the one that reads
            // the events.
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(event);
        };
    }

    // Returns a copy taken under the lock, so callers can iterate while events keep arriving.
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

// A default script whose only change is the event queue, which the runtime hands out in order.
StandInRuntimeScript withEvents(std::vector<uint32_t> events) {
    StandInRuntimeScript script;
    script.events = std::move(events);
    return script;
}

}  // namespace

TEST(OpenVRInputStartUp, StartsAsBackgroundApplicationAndReportsIt) {
    StandInRuntime runtime;
    LogCapture log(LogLevel::DEBUG);
    EventRecorder recorder;
    auto input = createVRInput();
    // The callback is set before initialize so that the start-up event is caught.
    input->setEventCallback(recorder.callback());

    EXPECT_FALSE(input->isInitialized());
    EXPECT_TRUE(input->initialize());
    EXPECT_TRUE(input->isInitialized());

    // The SDK's DLL asks for the core by its version, and the core sees the start-up as it was asked for.
    EXPECT_EQ(runtime.callsTo("VRClientCoreFactory").at(0)["interface"], "IVRClientCore_003");
    const auto inits = runtime.callsTo("Init");
    ASSERT_EQ(inits.size(), 1u);
    // Started as a background application.
    EXPECT_EQ(inits[0]["applicationType"], vr::VRApplication_Background);
    EXPECT_TRUE(inits[0]["startupInfo"].is_null());
    // The header's VR_Init takes the system interface of the version this client is built for.
    EXPECT_EQ(runtime.callsTo("GetGenericInterface").at(0)["version"], "IVRSystem_022");
    // A start reports exactly one event, RuntimeInitialized.
    EXPECT_EQ(recorder.types(), std::vector<VREventType>{VREventType::RuntimeInitialized});
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Created OpenVR input handler", "Initializing OpenVR input",
                                                        "OpenVR initialized successfully"}));
    // A clean start leaves the last error empty.
    EXPECT_EQ(input->getLastError(), "");
    EXPECT_EQ(input->getRuntimeName(), "OpenVR (SteamVR)");
}

TEST(OpenVRInputStartUp, SecondInitializeDoesNothing) {
    StandInRuntime runtime;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());
    ASSERT_TRUE(input->initialize());
    // Everything the runtime has recorded so far, to show that the second initialize adds nothing.
    const std::size_t callsBefore = runtime.record().size();

    LogCapture log(LogLevel::DEBUG);
    // When already initialized, initialize returns true with no log line, no runtime call and no
    // event.
    EXPECT_TRUE(input->initialize());

    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(runtime.record().size(), callsBefore);
    EXPECT_EQ(recorder.types().size(), 1u);
}

TEST(OpenVRInputStartUp, WithoutAnyRuntimeFailsAndDoesNotStart) {
    struct Case {
        const char* name;
        RuntimeInstall install;
    };
    // Installs the SDK cannot locate at all.
    for (const Case& c : {Case{"no path registry", RuntimeInstall::NoRegistry},
                          Case{"the registry names a folder that is gone", RuntimeInstall::MissingRuntimeFolder}}) {
        SCOPED_TRACE(c.name);
        StandInRuntime runtime({}, c.install);
        LogCapture log;
        auto input = createVRInput();

        // isRuntimeAvailable answers false without touching the runtime.
        EXPECT_FALSE(input->isRuntimeAvailable());
        EXPECT_FALSE(input->initialize());

        EXPECT_FALSE(input->isInitialized());
        EXPECT_EQ(input->getLastError(), "OpenVR runtime is not installed");
        EXPECT_TRUE(log.contains(LogLevel::ERROR, "OpenVR runtime is not installed"));
        // Polling an input that never started does nothing.
        input->pollEvents();
        // The runtime saw no call at all: neither the headset check nor Init.
        EXPECT_TRUE(runtime.record().empty());
    }
}

// An install the SDK finds but cannot start: the headset check fails without a core to ask, and
// VR_Init fails with the SDK's own text.
TEST(OpenVRInputStartUp, AnInstallWithoutItsCoreFailsWithTheSdksText) {
    struct Case {
        const char* name;
        RuntimeInstall install;
        // The SDK's own text for the init error, with its number.
        std::string description;
    };
    const Case cases[] = {
        {"runtime folder without bin", RuntimeInstall::NoBinFolder, "Installation Corrupt (101)"},
        {"bin without the core", RuntimeInstall::NoCoreDll, "vrclient Shared Lib Not Found (102)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInRuntime runtime({}, c.install);
        LogCapture log;
        auto input = createVRInput();

        EXPECT_FALSE(input->initialize());

        // The headset check still runs first, and its failure only warns.
        EXPECT_TRUE(log.contains(LogLevel::WARN, "No HMD detected"));
        // The failure text is the fixed prefix followed by the SDK's description.
        EXPECT_TRUE(log.contains(LogLevel::ERROR, "Failed to initialize OpenVR: " + c.description));
        EXPECT_EQ(input->getLastError(), "Failed to initialize OpenVR: " + c.description);
        EXPECT_FALSE(input->isInitialized());
    }
}

TEST(OpenVRInputStartUp, MissingHeadsetIsWarnedButDoesNotStopStartUp) {
    StandInRuntimeScript script;
    // The runtime starts but reports no headset.
    script.hmdPresent = false;
    StandInRuntime runtime(script);
    LogCapture log;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());

    EXPECT_TRUE(input->initialize());

    EXPECT_TRUE(log.contains(LogLevel::WARN, "No HMD detected"));
    // The warning is kept as the last error even though initialize succeeds.
    EXPECT_EQ(input->getLastError(), "No HMD detected");
    EXPECT_EQ(recorder.types(), std::vector<VREventType>{VREventType::RuntimeInitialized});
    // The headset is asked for before the start, of a core loaded for that question alone.
    EXPECT_EQ(runtime.calls({"IsInterfaceVersionValid", "GetGenericInterface"}),
              (std::vector<std::string>{"VRClientCoreFactory", "BIsHmdPresent", "VRClientCoreFactory", "Init"}));
}

TEST(OpenVRInputStartUp, FailedInitLeavesItReadyToTryAgain) {
    StandInRuntimeScript script;
    // Init itself is scripted to fail with HmdNotFound.
    script.initError = vr::VRInitError_Init_HmdNotFound;
    StandInRuntime runtime(script);
    LogCapture log;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());

    EXPECT_FALSE(input->initialize());
    // The SDK's own English text for the error: the core it failed to start is gone by then.
    const std::string expected = "Failed to initialize OpenVR: Hmd Not Found (108)";
    EXPECT_EQ(input->getLastError(), expected);
    EXPECT_TRUE(log.contains(LogLevel::ERROR, expected));
    EXPECT_FALSE(input->isInitialized());
    // A failed start reports no event.
    EXPECT_TRUE(recorder.types().empty());

    input->pollEvents();
    // With no start, polling makes no runtime call and there is nothing to clean up.
    EXPECT_EQ(runtime.count("PollNextEvent"), 0);
    EXPECT_EQ(runtime.count("Cleanup"), 0);

    // The runtime comes up later; the next attempt starts over from the beginning.
    runtime.rescript({});
    log.clear();
    EXPECT_TRUE(input->initialize());
    const auto messages = log.messages();
    // The retry writes exactly one start-up line.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Initializing OpenVR input"), 1);
    // Both attempts ran the headset check and Init: two of each in all.
    EXPECT_EQ(runtime.count("BIsHmdPresent"), 2);
    EXPECT_EQ(runtime.count("Init"), 2);
    // The earlier failure stays the last error text after a success.
    EXPECT_EQ(input->getLastError(), expected);
}

TEST(OpenVRInputStartUp, RuntimeWithoutInterfacesStartsButPollsNothing) {
    StandInRuntimeScript script;
    // The runtime starts but serves no interface, so the queued quit is never fetched.
    script.interfaces = false;
    script.events = {vr::VREvent_Quit};
    StandInRuntime runtime(script);
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());

    EXPECT_TRUE(input->initialize());
    input->pollEvents();
    input->shutdown();

    // Start-up and shutdown are still reported.
    EXPECT_EQ(recorder.types(),
              (std::vector<VREventType>{VREventType::RuntimeInitialized, VREventType::RuntimeShutdown}));
    EXPECT_EQ(runtime.count("PollNextEvent"), 0);
    // Cleanup still runs once without interfaces.
    EXPECT_EQ(runtime.count("Cleanup"), 1);
}

TEST(OpenVRInputStartUp, RuntimeAvailableNeedsRuntimeAndHeadset) {
    struct Case {
        const char* name;
        RuntimeInstall install;
        bool hmdPresent;
        bool available;
        // How many BIsHmdPresent calls isRuntimeAvailable should cause.
        int headsetChecks;
    };
    // Both a runtime and a headset are needed; when no runtime is found, the headset is never
    // asked for.
    const Case cases[] = {
        {"runtime and headset", RuntimeInstall::Complete, true, true, 1},
        {"runtime without headset", RuntimeInstall::Complete, false, false, 1},
        {"no runtime: the headset is not asked for", RuntimeInstall::NoRegistry, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInRuntimeScript script;
        script.hmdPresent = c.hmdPresent;
        StandInRuntime runtime(script, c.install);
        auto input = createVRInput();
        EXPECT_EQ(input->isRuntimeAvailable(), c.available);
        EXPECT_EQ(runtime.count("BIsHmdPresent"), c.headsetChecks);
        // isRuntimeAvailable never starts OpenVR.
        EXPECT_EQ(runtime.count("Init"), 0);
    }
}

TEST(OpenVRInputShutdown, ShutsDownOnceAndReportsIt) {
    StandInRuntime runtime;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());
    ASSERT_TRUE(input->initialize());

    LogCapture log;
    input->shutdown();
    // The second shutdown does nothing: one log line, one Cleanup and one RuntimeShutdown in all.
    input->shutdown();

    EXPECT_FALSE(input->isInitialized());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Shutting down OpenVR input"});
    EXPECT_EQ(runtime.count("Cleanup"), 1);
    EXPECT_EQ(recorder.types(), (std::vector<VREventType>{VREventType::RuntimeInitialized,
                                                          VREventType::RuntimeShutdown}));

    // It can be started again after a shutdown, and polls the new runtime's queue.
    EXPECT_TRUE(input->initialize());
    EXPECT_EQ(runtime.count("Init"), 2);
    // The event is queued after the second start, and the next poll finds it.
    runtime.queueEvent(vr::VREvent_Quit);
    input->pollEvents();
    EXPECT_EQ(recorder.types().back(), VREventType::QuitRequested);
}

TEST(OpenVRInputShutdown, NeverInitializedDoesNothing) {
    StandInRuntime runtime;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());

    LogCapture log(LogLevel::DEBUG);
    input->shutdown();
    // Destroying an input that never started logs nothing, calls nothing and reports nothing.
    input.reset();

    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(runtime.record().empty());
    EXPECT_TRUE(recorder.types().empty());
}

TEST(OpenVRInputShutdown, DestroyingAnInitializedInputShutsOpenVRDown) {
    StandInRuntime runtime;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());
    ASSERT_TRUE(input->initialize());

    // Destruction without a shutdown call must still make Cleanup the runtime's last call and
    // report RuntimeShutdown.
    input.reset();

    EXPECT_EQ(runtime.count("Cleanup"), 1);
    EXPECT_EQ(runtime.calls().back(), "Cleanup");
    EXPECT_EQ(recorder.types().back(), VREventType::RuntimeShutdown);
}

TEST(OpenVRInputEvents, OnePollDrainsTheQueueAndReportsEachQuitOnce) {
    // Two quits mixed with events of types 100, 701 and 0; only the quits are acknowledged and
    // reported.
    StandInRuntime runtime(withEvents({vr::VREvent_Quit, 100, vr::VREvent_Quit, 701, 0}));
    EventRecorder recorder;
    auto input = createVRInput();
    ASSERT_TRUE(input->initialize());
    // The callback is set after initialize, so RuntimeInitialized is not recorded.
    input->setEventCallback(recorder.callback());

    LogCapture log;
    input->pollEvents();

    const auto polls = runtime.callsTo("PollNextEvent");
    // Five queued events plus one more poll that finds the queue empty make six PollNextEvent
    // calls.
    ASSERT_EQ(polls.size(), 6u);
    for (const auto& poll : polls) {
        // Every poll passes 64 as the event size.
        EXPECT_EQ(poll["size"], 64);
    }
    // The last poll returned no event, which ends the drain.
    EXPECT_TRUE(polls.back()["event"].is_null());
    EXPECT_EQ(runtime.count("AcknowledgeQuit_Exiting"), 2);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"SteamVR quit event received", "SteamVR quit event received"}));
    EXPECT_EQ(recorder.types(), (std::vector<VREventType>{VREventType::QuitRequested, VREventType::QuitRequested}));
    // A quit leaves the input initialised; the client shuts it down in its own order.
    EXPECT_TRUE(input->isInitialized());

    log.clear();
    // A second poll finds the queue empty: no log line and no event.
    input->pollEvents();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(recorder.types().size(), 2u);
}

TEST(OpenVRInputEvents, QuitWithoutCallbackIsStillAcknowledged) {
    StandInRuntime runtime(withEvents({vr::VREvent_Quit}));
    auto input = createVRInput();
    ASSERT_TRUE(input->initialize());

    LogCapture log;
    // With no callback set, the quit is still logged and acknowledged.
    input->pollEvents();

    EXPECT_TRUE(log.contains(LogLevel::INFO, "SteamVR quit event received"));
    EXPECT_EQ(runtime.count("AcknowledgeQuit_Exiting"), 1);
}

TEST(OpenVRInputEvents, CallbackSetLaterMissesEarlierEventsAndEmptyOneClearsIt) {
    StandInRuntime runtime;
    EventRecorder recorder;
    auto input = createVRInput();
    ASSERT_TRUE(input->initialize());

    input->setEventCallback(recorder.callback());
    // Setting the callback reports nothing on its own, not even the earlier start.
    EXPECT_TRUE(recorder.types().empty());

    runtime.queueEvent(vr::VREvent_Quit);
    input->pollEvents();
    EXPECT_EQ(recorder.types(), std::vector<VREventType>{VREventType::QuitRequested});

    // An empty function clears the callback, so the shutdown event is not recorded.
    input->setEventCallback({});
    input->shutdown();
    EXPECT_EQ(recorder.types().size(), 1u);
}

TEST(OpenVRInputEvents, TimestampsFollowTheSteadyClock) {
    StandInRuntime runtime;
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());
    // Milliseconds since the steady clock's epoch, the basis the event timestamps are compared on.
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
    // Start, quit and shutdown.
    ASSERT_EQ(events.size(), 3u);
    std::int64_t previous = before;
    for (const VREvent& event : events) {
        // Timestamps never go back, start no earlier than before, and end no later than after.
        EXPECT_GE(event.timestampMs, previous);
        previous = event.timestampMs;
    }
    EXPECT_LE(previous, after);
}

TEST(OpenVRInputEvents, PollingWhileAnotherThreadStartsTheRuntime) {
    StandInRuntime runtime(withEvents({vr::VREvent_Quit}));
    EventRecorder recorder;
    auto input = createVRInput();
    input->setEventCallback(recorder.callback());

    // initialize runs on a second thread while this one polls.
    std::thread starter([&] { input->initialize(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Stops once both start-up and quit are recorded, or after ten seconds.
    while (recorder.types().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        if (input->isInitialized()) {
            // Polls only once the input reports itself started.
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
    // The quit is acknowledged once.
    EXPECT_EQ(runtime.count("AcknowledgeQuit_Exiting"), 1);
    input->shutdown();
}

TEST(VrEventHandling, OnlyTheQuitEventIsAcknowledgedAndReported) {
    // A system with only the quit acknowledgement, counted.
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
    // 700 is the quit in this table; its neighbours 699 and 701, zero, small values and the
    // largest 32-bit value are not.
    const Case cases[] = {{700, true}, {0, false}, {5, false}, {7, false}, {699, false}, {701, false}, {0xFFFFFFFF, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eventType);
        CountingSystem system;
        CollectingSink sink;
        LogCapture log;
        // handleVrEvent takes the raw event type together with the system and sink, with no
        // runtime involved.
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
    // Setting a callback on the stub logs nothing.
    EXPECT_TRUE(log.lines().empty());

    EXPECT_TRUE(input->initialize());
    // initialize returns true and logs on every call, even when the stub is already initialized.
    EXPECT_TRUE(input->initialize());
    EXPECT_TRUE(input->isInitialized());
    // The runtime is reported unavailable even while the stub counts as initialized.
    EXPECT_FALSE(input->isRuntimeAvailable());
    input->pollEvents();
    input->shutdown();
    EXPECT_FALSE(input->isInitialized());
    // shutdown logs again even when the stub is already shut down.
    input->shutdown();

    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Initializing VR input (stub implementation)",
                                        "Initializing VR input (stub implementation)",
                                        "Shutting down VR input (stub)", "Shutting down VR input (stub)"}));
    // The stub reports no events.
    EXPECT_TRUE(recorder.types().empty());
    EXPECT_EQ(input->getRuntimeName(), "Stub VR Runtime");
    EXPECT_EQ(input->getLastError(), "");

    log.clear();
    // Destroying the stub logs nothing.
    input.reset();
    EXPECT_TRUE(log.lines().empty());
}
