/*
 * Drives the manifest registrar through ScriptedSurface, a scripted applications surface whose
 * answers each test sets and whose calls are recorded with their text, flag and time. Each test
 * then checks the call sequence, the RegistrationResult, getLastError and the log lines. The tests
 * expect this flow: refuse a bad path before any call, add the manifest, poll
 * IsApplicationInstalled up to twenty times with a 100ms sleep after each unsuccessful poll, then
 * turn auto-launch on; removal and ensureRegistered are checked the same way. The
 * ClientManifestRegistrar tests build the registrar with no arguments over the OpenVR SDK and
 * StandInRuntime, where VR_Init and VR_Shutdown bracket the calls meant to reach the runtime.
 */
#include "steamvr/manifest_registrar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/stand_in_runtime.h"

using namespace quorin;
using namespace quorin::steamvr;
using common::LogLevel;
using test::LogCapture;
using Clock = std::chrono::steady_clock;

namespace {

// App key given to every registrar in this file; the registrar passes it unchanged to
// IsApplicationInstalled and SetApplicationAutoLaunch, and the success log lines end with it.
constexpr const char* kKey = "veskar.quorin";
// Backslash-only Windows path; a path with forward slashes is refused before any surface call, as
// ForwardSlashPathIsRefusedBeforeAnyCall shows.
const std::wstring kPath = L"C:\\Program Files\\Quorin\\app.vrmanifest";

// A surface with scripted answers that records each call and when it was made.
class ScriptedSurface : public IVRApplicationsSurface {
public:
    // One recorded call: operation is the method name, text its string argument (path, key, or the
    // error value as a decimal number), flag its bool argument or false where it has none, and at
    // the steady-clock time it was recorded.
    struct Call {
        std::string operation;
        std::string text;
        bool flag = false;
        Clock::time_point at;
    };

    // Results of the three mutating calls; each defaults to success, so a test changes only the
    // one it wants refused.
    vr::EVRApplicationError addResult = vr::VRApplicationError_None;
    vr::EVRApplicationError autoLaunchResult = vr::VRApplicationError_None;
    vr::EVRApplicationError removeResult = vr::VRApplicationError_None;
    // IsApplicationInstalled answers true from this call on (counting from 1); 0 means never.
    int installedFromCall = 1;
    // Returned as-is by GetApplicationsErrorNameFromEnum; tests set it to nullptr to check that
    // the registrar falls back to VRApplicationError_Unknown.
    const char* errorName = "Scripted_Error";
    // Every call in order; tests may clear it between phases, which leaves installedCalls
    // unchanged.
    std::vector<Call> calls;

    vr::EVRApplicationError AddApplicationManifest(const char* manifestPath, bool temporary) override {
        record("AddApplicationManifest", manifestPath, temporary);
        return addResult;
    }
    bool IsApplicationInstalled(const char* appKey) override {
        record("IsApplicationInstalled", appKey, false);
        // Counted apart from calls, so the answer depends only on how many times this method ran:
        // with installedFromCall = 20, calls 1 to 19 answer false and call 20 onward answer true.
        ++installedCalls;
        return installedFromCall > 0 && installedCalls >= installedFromCall;
    }
    vr::EVRApplicationError SetApplicationAutoLaunch(const char* appKey, bool autoLaunch) override {
        record("SetApplicationAutoLaunch", appKey, autoLaunch);
        return autoLaunchResult;
    }
    vr::EVRApplicationError RemoveApplicationManifest(const char* manifestPath) override {
        record("RemoveApplicationManifest", manifestPath, false);
        return removeResult;
    }
    const char* GetApplicationsErrorNameFromEnum(vr::EVRApplicationError error) override {
        // The error is recorded as its decimal number, which RefusalsAreNamedByTheSurface compares
        // with the refused value.
        record("GetApplicationsErrorNameFromEnum", std::to_string(error), false);
        return errorName;
    }

    // Names only, in call order, so a whole sequence can be compared in one expectation.
    std::vector<std::string> operations() const {
        std::vector<std::string> result;
        for (const Call& call : calls) {
            result.push_back(call.operation);
        }
        return result;
    }
    int count(const std::string& operation) const {
        int n = 0;
        for (const Call& call : calls) {
            n += call.operation == operation ? 1 : 0;
        }
        return n;
    }

private:
    // A null argument is recorded as the text (null), because building a std::string from a null
    // pointer is undefined.
    void record(const char* operation, const char* text, bool flag) {
        record(operation, std::string(text != nullptr ? text : "(null)"), flag);
    }
    void record(const char* operation, std::string text, bool flag) {
        calls.push_back({operation, std::move(text), flag, Clock::now()});
    }
    int installedCalls = 0;
};

// Builds an expected operation list: head, then item repeated times times, then tail; for example
// ({"Add"}, "Poll", 2, {"Set"}) gives Add, Poll, Poll, Set.
std::vector<std::string> repeated(std::vector<std::string> head, const std::string& item, int times,
                                  std::vector<std::string> tail = {}) {
    head.insert(head.end(), times, item);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

TEST(ManifestRegistration, FirstPollSucceedsAndAutoLaunchIsTurnedOn) {
    ScriptedSurface surface;
    auto registrar = createManifestRegistrar(&surface, kKey, kPath);
    LogCapture log;

    EXPECT_EQ(registrar->registerManifest(), RegistrationResult::Ok);

    // Exactly one poll: the first IsApplicationInstalled answers true, so the registrar goes
    // straight to auto-launch.
    ASSERT_EQ(surface.operations(), (std::vector<std::string>{"AddApplicationManifest", "IsApplicationInstalled",
                                                              "SetApplicationAutoLaunch"}));
    EXPECT_EQ(surface.calls[0].text, "C:\\Program Files\\Quorin\\app.vrmanifest");
    // The manifest is added as permanent, with temporary false.
    EXPECT_FALSE(surface.calls[0].flag);
    EXPECT_EQ(surface.calls[1].text, kKey);
    EXPECT_EQ(surface.calls[2].text, kKey);
    EXPECT_TRUE(surface.calls[2].flag);
    // No sleep between a successful first poll and the auto-launch call.
    EXPECT_LT(surface.calls[2].at - surface.calls[1].at, std::chrono::milliseconds(100));
    // The reported ready time is the poll count times 100ms, not a measured time: one poll reads
    // 100ms here, and twenty polls read 2000ms in the next test.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"polling for manifest install", "manifest ready after 100ms",
                                                        "manifest registered + auto-launch enabled: veskar.quorin"}));
    // Success leaves the last error empty.
    EXPECT_EQ(registrar->getLastError(), "");
}

TEST(ManifestRegistration, TwentiethPollStillCounts) {
    ScriptedSurface surface;
    // The install check first answers true on its twentieth call, which is the last poll the
    // registrar makes.
    surface.installedFromCall = 20;
    auto registrar = createManifestRegistrar(&surface, kKey, kPath);
    LogCapture log;

    EXPECT_EQ(registrar->registerManifest(), RegistrationResult::Ok);

    // One add, twenty polls, then auto-launch: a success on the twentieth poll still counts as
    // installed.
    EXPECT_EQ(surface.operations(), repeated({"AddApplicationManifest"}, "IsApplicationInstalled", 20,
                                             {"SetApplicationAutoLaunch"}));
    // calls[1] is the first poll, so indices 2 to 20 compare each poll with the one before it, and
    // each gap must contain the 100ms sleep.
    for (std::size_t poll = 2; poll <= 20; ++poll) {
        EXPECT_GE(surface.calls[poll].at - surface.calls[poll - 1].at, std::chrono::milliseconds(100)) << poll;
    }
    // 20 polls × 100ms gives the reported 2000ms.
    EXPECT_TRUE(log.contains(LogLevel::INFO, "manifest ready after 2000ms"));
}

TEST(ManifestRegistration, TimesOutAfterTwentyPollsWithoutTouchingAutoLaunch) {
    ScriptedSurface surface;
    // 0 makes IsApplicationInstalled answer false on every call.
    surface.installedFromCall = 0;
    auto registrar = createManifestRegistrar(&surface, kKey, kPath);
    LogCapture log;

    EXPECT_EQ(registrar->registerManifest(), RegistrationResult::InstallTimeout);
    const auto returned = Clock::now();

    // After a timeout there is no SetApplicationAutoLaunch call.
    EXPECT_EQ(surface.operations(), repeated({"AddApplicationManifest"}, "IsApplicationInstalled", 20));
    // A sleep follows every poll, the last one included.
    for (std::size_t poll = 2; poll <= 20; ++poll) {
        EXPECT_GE(surface.calls[poll].at - surface.calls[poll - 1].at, std::chrono::milliseconds(100)) << poll;
    }
    // calls[20] is the twentieth poll; the gap from it to the return shows the registrar sleeps
    // once more before giving up.
    EXPECT_GE(returned - surface.calls[20].at, std::chrono::milliseconds(100));
    EXPECT_TRUE(log.contains(LogLevel::WARN, "timeout after 2000ms"));
    // The timeout warning leaves out the operation name, while getLastError below starts with it.
    EXPECT_FALSE(log.contains(LogLevel::WARN, "IsApplicationInstalled"));
    EXPECT_EQ(registrar->getLastError(), "IsApplicationInstalled timeout after 2000ms");
}

TEST(ManifestRegistration, RefusalsAreNamedByTheSurface) {
    // addResult and autoLaunchResult script the surface; expected and lastError are what
    // registerManifest and getLastError must then give.
    struct Case {
        const char* name;
        vr::EVRApplicationError addResult;
        vr::EVRApplicationError autoLaunchResult;
        RegistrationResult expected;
        const char* lastError;
    };
    // In the first case the refused add stops the sequence before auto-launch. In the second case
    // the add succeeds and the single poll passes, so the auto-launch refusal is the one that gets
    // named.
    const Case cases[] = {
        {"manifest refused", vr::VRApplicationError_InvalidManifest, vr::VRApplicationError_None,
         RegistrationResult::AddFailed, "AddApplicationManifest: Scripted_Error"},
        {"auto-launch refused", vr::VRApplicationError_None, vr::VRApplicationError_UnknownApplication,
         RegistrationResult::AutoLaunchFailed, "SetApplicationAutoLaunch: Scripted_Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSurface surface;
        surface.addResult = c.addResult;
        surface.autoLaunchResult = c.autoLaunchResult;
        auto registrar = createManifestRegistrar(&surface, kKey, kPath);
        LogCapture log;

        EXPECT_EQ(registrar->registerManifest(), c.expected);

        EXPECT_EQ(registrar->getLastError(), c.lastError);
        EXPECT_TRUE(log.contains(LogLevel::WARN, c.lastError));
        // The name is asked for last, straight after the refused call.
        ASSERT_EQ(surface.calls.back().operation, "GetApplicationsErrorNameFromEnum");
        // Picks whichever result was scripted as a refusal, checking the add first because a
        // refused add ends registration.
        const int refused = c.addResult != vr::VRApplicationError_None ? c.addResult : c.autoLaunchResult;
        EXPECT_EQ(surface.calls.back().text, std::to_string(refused));
    }
}

TEST(ManifestRegistration, ANullNameFromTheSurfaceCountsAsTheUnknownName) {
    struct Case {
        const char* name;
        vr::EVRApplicationError addResult;
        vr::EVRApplicationError autoLaunchResult;
        vr::EVRApplicationError removeResult;
        bool removal;
        RegistrationResult expected;
        const char* lastError;
    };
    // errorName is nullptr in every case, so each failure text ends in VRApplicationError_Unknown
    // instead of a name from the surface.
    const Case cases[] = {
        {"manifest refused", vr::VRApplicationError_InvalidManifest, vr::VRApplicationError_None,
         vr::VRApplicationError_None, false, RegistrationResult::AddFailed,
         "AddApplicationManifest: VRApplicationError_Unknown"},
        {"auto-launch refused", vr::VRApplicationError_None, vr::VRApplicationError_UnknownApplication,
         vr::VRApplicationError_None, false, RegistrationResult::AutoLaunchFailed,
         "SetApplicationAutoLaunch: VRApplicationError_Unknown"},
        {"removal refused", vr::VRApplicationError_None, vr::VRApplicationError_None,
         vr::VRApplicationError_UnknownApplication, true, RegistrationResult::RemoveFailed,
         "RemoveApplicationManifest: VRApplicationError_Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSurface surface;
        surface.addResult = c.addResult;
        surface.autoLaunchResult = c.autoLaunchResult;
        surface.removeResult = c.removeResult;
        surface.errorName = nullptr;
        auto registrar = createManifestRegistrar(&surface, kKey, kPath);
        LogCapture log;

        // removal routes the refused-removal case through unregisterManifest; the other cases go
        // through registerManifest.
        EXPECT_EQ(c.removal ? registrar->unregisterManifest() : registrar->registerManifest(), c.expected);

        EXPECT_EQ(registrar->getLastError(), c.lastError);
        EXPECT_TRUE(log.contains(LogLevel::WARN, c.lastError));
    }
}

TEST(ManifestRegistration, ForwardSlashPathIsRefusedBeforeAnyCall) {
    ScriptedSurface surface;
    auto registrar = createManifestRegistrar(&surface, kKey, L"C:/Quorin/app.vrmanifest");
    LogCapture log;

    // The slash check returns AddFailed before AddApplicationManifest is called, so the surface
    // records nothing.
    EXPECT_EQ(registrar->registerManifest(), RegistrationResult::AddFailed);

    const std::string expected =
        "manifest path contains forward slash; SteamVR will silently skip. Path: C:/Quorin/app.vrmanifest";
    EXPECT_TRUE(surface.calls.empty());
    EXPECT_EQ(registrar->getLastError(), expected);
    // This refusal is logged at ERROR, while refusals from the surface are logged at WARN.
    EXPECT_TRUE(log.contains(LogLevel::ERROR, expected));

    // Removal has no such check.
    EXPECT_EQ(registrar->unregisterManifest(), RegistrationResult::Ok);
    EXPECT_EQ(surface.operations(), std::vector<std::string>{"RemoveApplicationManifest"});
    // The path reaches the surface unchanged, with its slashes.
    EXPECT_EQ(surface.calls[0].text, "C:/Quorin/app.vrmanifest");
}

TEST(ManifestRegistration, EmptyPathIsRefusedBeforeAnyCall) {
    ScriptedSurface surface;
    auto registrar = createManifestRegistrar(&surface, kKey, L"");
    LogCapture log;

    // An empty path fails in both directions without a call: AddFailed for registration and
    // RemoveFailed for removal, with the same log line written each time.
    EXPECT_EQ(registrar->registerManifest(), RegistrationResult::AddFailed);
    EXPECT_EQ(registrar->unregisterManifest(), RegistrationResult::RemoveFailed);

    EXPECT_TRUE(surface.calls.empty());
    // Both calls set the same text, so the last error reads the same after either one.
    EXPECT_EQ(registrar->getLastError(), "manifest path empty or invalid");
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"manifest path empty or invalid", "manifest path empty or invalid"}));
}

TEST(ManifestRegistration, UnicodePathReachesTheSurfaceAsUtf8) {
    ScriptedSurface surface;
    // A wide path containing a non-ASCII letter.
    auto registrar = createManifestRegistrar(&surface, kKey, L"C:\\Spiele\\Qu\u00f6rin\\app.vrmanifest");

    EXPECT_EQ(registrar->registerManifest(), RegistrationResult::Ok);

    // The surface receives the path converted to a UTF-8 narrow string, so that letter arrives as
    // two bytes.
    EXPECT_EQ(surface.calls[0].text, "C:\\Spiele\\Qu\xc3\xb6rin\\app.vrmanifest");
}

TEST(ManifestRemoval, RemovesWithoutTouchingAutoLaunch) {
    ScriptedSurface surface;
    auto registrar = createManifestRegistrar(&surface, kKey, kPath);
    LogCapture log;

    EXPECT_EQ(registrar->unregisterManifest(), RegistrationResult::Ok);

    // Removal makes a single call: no poll and no auto-launch change.
    EXPECT_EQ(surface.operations(), std::vector<std::string>{"RemoveApplicationManifest"});
    EXPECT_EQ(surface.calls[0].text, "C:\\Program Files\\Quorin\\app.vrmanifest");
    // The removal log line ends with the app key, not the path.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"manifest removed: veskar.quorin"});
    EXPECT_EQ(registrar->getLastError(), "");
}

TEST(ManifestRemoval, RefusalIsNamedAndClearedByTheNextSuccess) {
    ScriptedSurface surface;
    surface.removeResult = vr::VRApplicationError_UnknownApplication;
    auto registrar = createManifestRegistrar(&surface, kKey, kPath);
    LogCapture log;

    EXPECT_EQ(registrar->unregisterManifest(), RegistrationResult::RemoveFailed);
    EXPECT_EQ(registrar->getLastError(), "RemoveApplicationManifest: Scripted_Error");
    EXPECT_TRUE(log.contains(LogLevel::WARN, "RemoveApplicationManifest: Scripted_Error"));

    // The refusal is lifted on the same surface, so the next removal succeeds and resets
    // getLastError to empty.
    surface.removeResult = vr::VRApplicationError_None;
    EXPECT_EQ(registrar->unregisterManifest(), RegistrationResult::Ok);
    EXPECT_EQ(registrar->getLastError(), "");
}

TEST(ManifestEnsure, InstalledKeyNeedsOneQuietCheckAndClearsTheLastError) {
    ScriptedSurface surface;
    // IPCFailed on add, with polls that never succeed, gives a failed registration and a non-empty
    // last error to start from.
    surface.addResult = vr::VRApplicationError_IPCFailed;
    surface.installedFromCall = 0;
    auto registrar = createManifestRegistrar(&surface, kKey, kPath);
    ASSERT_EQ(registrar->registerManifest(), RegistrationResult::AddFailed);
    ASSERT_NE(registrar->getLastError(), "");

    // Only installedFromCall and calls are reset; installedCalls keeps its count, but with a value
    // of 1 every later call answers true.
    surface.installedFromCall = 1;
    surface.calls.clear();
    // Captured at DEBUG so that even debug lines would show; none are expected.
    LogCapture log(LogLevel::DEBUG);
    EXPECT_EQ(registrar->ensureRegistered(), RegistrationResult::Ok);

    // When the key is installed, ensureRegistered asks IsApplicationInstalled once and makes no
    // other call.
    EXPECT_EQ(surface.operations(), std::vector<std::string>{"IsApplicationInstalled"});
    EXPECT_EQ(surface.calls[0].text, kKey);
    EXPECT_TRUE(log.lines().empty());
    // Finding the key installed also clears the error left by the failed registration.
    EXPECT_EQ(registrar->getLastError(), "");
}

TEST(ManifestEnsure, MissingKeyIsRegistered) {
    ScriptedSurface surface;
    // The check inside ensureRegistered is call 1 and answers false; the poll after the add is
    // call 2 and answers true.
    surface.installedFromCall = 2;
    auto registrar = createManifestRegistrar(&surface, kKey, kPath);

    EXPECT_EQ(registrar->ensureRegistered(), RegistrationResult::Ok);

    // When the key is missing, ensureRegistered runs the full registration: add, one poll,
    // auto-launch.
    EXPECT_EQ(surface.operations(), (std::vector<std::string>{"IsApplicationInstalled", "AddApplicationManifest",
                                                              "IsApplicationInstalled", "SetApplicationAutoLaunch"}));
}

TEST(ApplicationErrorNames, KnownValuesAndEverythingElse) {
    // Each SDK value paired with the name vrApplicationErrorName must return for it.
    const std::pair<int, const char*> named[] = {
        {0, "VRApplicationError_None"},
        {100, "VRApplicationError_AppKeyAlreadyExists"},
        {101, "VRApplicationError_NoManifest"},
        {102, "VRApplicationError_NoApplication"},
        {103, "VRApplicationError_InvalidIndex"},
        {104, "VRApplicationError_UnknownApplication"},
        {105, "VRApplicationError_IPCFailed"},
        {106, "VRApplicationError_ApplicationAlreadyRunning"},
        {107, "VRApplicationError_InvalidManifest"},
        {108, "VRApplicationError_InvalidApplication"},
        {109, "VRApplicationError_LaunchFailed"},
        {110, "VRApplicationError_ApplicationAlreadyStarting"},
        {111, "VRApplicationError_LaunchInProgress"},
        {112, "VRApplicationError_OldApplicationQuitting"},
        {113, "VRApplicationError_TransitionAborted"},
        {114, "VRApplicationError_IsTemplate"},
        {115, "VRApplicationError_SteamVRIsExiting"},
        {200, "VRApplicationError_BufferTooSmall"},
        {201, "VRApplicationError_PropertyNotSet"},
        {202, "VRApplicationError_UnknownProperty"},
        {203, "VRApplicationError_InvalidParameter"},
    };
    for (const auto& [value, name] : named) {
        EXPECT_STREQ(vrApplicationErrorName(static_cast<vr::EVRApplicationError>(value)), name) << value;
    }
    // Values in the gaps between the named ranges, values just past the end of each range, and
    // negative values all map to VRApplicationError_Unknown.
    for (int value : {1, 99, 116, 199, 204, 300, -1, -105}) {
        EXPECT_STREQ(vrApplicationErrorName(static_cast<vr::EVRApplicationError>(value)), "VRApplicationError_Unknown")
            << value;
    }
}

TEST(ManifestPath, IsTheManifestBesideTheRunningExecutable) {
    const std::wstring path = resolveManifestPath();

    // The manifest file name must follow a single backslash.
    ASSERT_TRUE(path.ends_with(L"\\app.vrmanifest")) << std::filesystem::path(path);
    // Strips the file name and its separator to leave the folder.
    const std::wstring folder = path.substr(0, path.size() - std::wstring(L"\\app.vrmanifest").size());
    // A doubled separator would leave a trailing backslash here.
    EXPECT_FALSE(folder.ends_with(L"\\"));
    // The folder must match the folder of the running test binary.
    EXPECT_EQ(std::filesystem::path(folder), test::testBinaryDir());
}

// The registrar made for the client, over the SDK's DLL beside this test and the stand-in runtime core.
TEST(ClientManifestRegistrar, WithoutAnInterfaceEveryCallFailsAsIpc) {
    // startRuntime chooses whether VR_Init runs; interfaces tells the runtime whether to serve any
    // interface once it is started.
    struct Case {
        const char* name;
        bool startRuntime;
        bool interfaces;
    };
    // Two ways to have no applications interface: OpenVR was never started, or it was started
    // against a runtime that serves none.
    for (const Case& c : {Case{"runtime not started", false, true}, Case{"runtime serves no interface", true, false}}) {
        SCOPED_TRACE(c.name);
        test::StandInRuntimeScript script;
        script.interfaces = c.interfaces;
        test::StandInRuntime runtime(script);
        vr::EVRInitError initError = vr::VRInitError_None;
        if (c.startRuntime) {
            vr::VR_Init(&initError, vr::VRApplication_Utility);
            ASSERT_EQ(initError, vr::VRInitError_None);
        }
        // Built with no arguments, so the registrar has to find the applications interface through
        // the SDK itself.
        auto registrar = createManifestRegistrar();
        LogCapture log;

        // Each operation fails with IPCFailed when there is no interface to call.
        EXPECT_EQ(registrar->registerManifest(), RegistrationResult::AddFailed);
        EXPECT_EQ(registrar->getLastError(), "AddApplicationManifest: VRApplicationError_IPCFailed");
        EXPECT_EQ(registrar->unregisterManifest(), RegistrationResult::RemoveFailed);
        EXPECT_EQ(registrar->getLastError(), "RemoveApplicationManifest: VRApplicationError_IPCFailed");
        // ensureRegistered fails as a refused add, not as a failed check.
        EXPECT_EQ(registrar->ensureRegistered(), RegistrationResult::AddFailed);
        if (c.startRuntime) {
            vr::VR_Shutdown();
        }
        // In either case, none of the registrar's operations reached the runtime.
        EXPECT_EQ(runtime.count("AddApplicationManifest") + runtime.count("IsApplicationInstalled") +
                      runtime.count("RemoveApplicationManifest"),
                  0);
    }
}

TEST(ClientManifestRegistrar, RegistersTheManifestBesideTheExecutableOnceOpenVRRuns) {
    test::StandInRuntimeScript script;
    // The first install check answers false and the second true, so ensureRegistered must add the
    // manifest and then poll once.
    script.isApplicationInstalled = {false, true};
    test::StandInRuntime runtime(script);
    // Made before OpenVR is started: the interface is fetched on every call.
    auto registrar = createManifestRegistrar();
    vr::EVRInitError initError = vr::VRInitError_None;
    ASSERT_NE(vr::VR_Init(&initError, vr::VRApplication_Utility), nullptr);

    EXPECT_EQ(registrar->ensureRegistered(), RegistrationResult::Ok);
    vr::VR_Shutdown();

    // Calls the SDK makes while loading the core and fetching interfaces are filtered out, leaving
    // Init, Cleanup and the registration sequence to compare.
    const std::vector<std::string> ignored = {"VRClientCoreFactory", "IsInterfaceVersionValid", "GetGenericInterface"};
    ASSERT_EQ(runtime.calls(ignored),
              (std::vector<std::string>{"Init", "IsApplicationInstalled", "AddApplicationManifest",
                                        "IsApplicationInstalled", "SetApplicationAutoLaunch", "Cleanup"}));
    const auto added = runtime.callsTo("AddApplicationManifest").at(0);
    // The path the runtime received, read as UTF-8, must be app.vrmanifest in the test binary's
    // folder, which is what resolveManifestPath gives.
    EXPECT_EQ(test::utf8Path(added["path"].get<std::string>()), test::testBinaryDir() / "app.vrmanifest");
    EXPECT_EQ(added["temporary"], false);
    const auto autoLaunch = runtime.callsTo("SetApplicationAutoLaunch").at(0);
    EXPECT_EQ(autoLaunch["appKey"], "veskar.quorin");
    EXPECT_EQ(autoLaunch["autoLaunch"], true);
    // The applications interface was asked for by its version, once per VR_Init.
    const auto fetched = runtime.callsTo("GetGenericInterface");
    // Four applications calls share a single fetch of the interface.
    EXPECT_EQ(std::count_if(fetched.begin(), fetched.end(),
                            [](const auto& call) { return call["version"] == "IVRApplications_007"; }),
              1);
}

// Each VR_Init loads the core afresh: the SDK's new init token makes the header fetch the
// applications interface again instead of keeping the pointer into the core that was unloaded.
TEST(ClientManifestRegistrar, FetchesTheApplicationsInterfaceAgainAfterEachStart) {
    // Default script: every call succeeds.
    test::StandInRuntime runtime;
    auto registrar = createManifestRegistrar();
    // Two full start-and-stop rounds, with one registrar made before either of them.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        vr::EVRInitError initError = vr::VRInitError_None;
        ASSERT_NE(vr::VR_Init(&initError, vr::VRApplication_Utility), nullptr);
        // One removal per round, made between VR_Init and VR_Shutdown.
        EXPECT_EQ(registrar->unregisterManifest(), RegistrationResult::Ok);
        vr::VR_Shutdown();
    }

    EXPECT_EQ(runtime.calls({"VRClientCoreFactory", "IsInterfaceVersionValid", "GetGenericInterface"}),
              (std::vector<std::string>{"Init", "RemoveApplicationManifest", "Cleanup", "Init",
                                        "RemoveApplicationManifest", "Cleanup"}));
    const auto fetched = runtime.callsTo("GetGenericInterface");
    // Two rounds give two fetches, one for each start.
    EXPECT_EQ(std::count_if(fetched.begin(), fetched.end(),
                            [](const auto& call) { return call["version"] == "IVRApplications_007"; }),
              2);
}

TEST(ClientManifestRegistrar, ErrorNamesComeFromTheRuntime) {
    test::StandInRuntimeScript script;
    // Scripted results are used in order for each call: the first add is refused and the second
    // succeeds.
    script.addApplicationManifest = {vr::VRApplicationError_InvalidManifest, vr::VRApplicationError_None};
    script.setApplicationAutoLaunch = {vr::VRApplicationError_NoApplication};
    script.removeApplicationManifest = {vr::VRApplicationError_UnknownApplication};
    // UnknownApplication gets a name from the runtime, and NoApplication gets none (nullopt).
    // InvalidManifest is not listed, so it takes the name standInApplicationErrorName gives for
    // 107.
    script.errorNames = {{vr::VRApplicationError_UnknownApplication, "Runtime_UnknownApplication"},
                         {vr::VRApplicationError_NoApplication, std::nullopt}};
    test::StandInRuntime runtime(script);
    vr::EVRInitError initError = vr::VRInitError_None;
    ASSERT_NE(vr::VR_Init(&initError, vr::VRApplication_Utility), nullptr);
    // Made after VR_Init here, while the other client tests make it before.
    auto registrar = createManifestRegistrar();

    EXPECT_EQ(registrar->registerManifest(), RegistrationResult::AddFailed);
    EXPECT_EQ(registrar->getLastError(), "AddApplicationManifest: " + test::standInApplicationErrorName(107));
    EXPECT_EQ(registrar->unregisterManifest(), RegistrationResult::RemoveFailed);
    EXPECT_EQ(registrar->getLastError(), "RemoveApplicationManifest: Runtime_UnknownApplication");
    // The runtime has no name for this refusal: it counts as an unknown one.
    EXPECT_EQ(registrar->registerManifest(), RegistrationResult::AutoLaunchFailed);
    EXPECT_EQ(registrar->getLastError(), "SetApplicationAutoLaunch: VRApplicationError_Unknown");
    vr::VR_Shutdown();

    const auto named = runtime.callsTo("GetApplicationsErrorNameFromEnum");
    // One name request per refusal, in the order the refusals happened; 107, 104 and 102 are
    // InvalidManifest, UnknownApplication and NoApplication in the table above.
    ASSERT_EQ(named.size(), 3u);
    EXPECT_EQ(named[0]["error"], 107);
    EXPECT_EQ(named[1]["error"], 104);
    EXPECT_EQ(named[2]["error"], 102);
}
