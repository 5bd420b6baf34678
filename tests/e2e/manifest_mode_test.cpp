// The manifest modes of the real quorin.exe, run from a folder that holds a copy of it, its
// app.vrmanifest and the fake OpenVR runtime DLL, which scripts SteamVR's answers and records the
// calls that cross into it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openvr.h>

#include <string>
#include <vector>

#include "tests/support/fake_openvr.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace quorin;
using test::ClientFolder;
using test::FakeOpenVR;
using test::FakeOpenVRScript;

namespace {

// The calls the header's VR_Init and VRApplications() make on their own, left out of sequences.
const std::vector<std::string> kContextCalls = {"VR_GetInitToken", "VR_IsInterfaceVersionValid",
                                                "VR_GetGenericInterface"};

test::ProcessResult runMode(const ClientFolder& client, const std::vector<std::wstring>& arguments) {
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    auto result = test::runProcess(client.exe(), arguments, options);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    return result;
}

class ManifestModeExe : public ::testing::Test {
protected:
    ManifestModeExe() { client.putRuntimeDll(test::fakeOpenVRDll()); }
    ClientFolder client;
};

}  // namespace

TEST(ManifestModeFiles, ShipsTheManifestBesideTheExecutable) {
    const auto manifestFile = test::quorinExePath().parent_path() / "app.vrmanifest";
    const auto manifest = nlohmann::json::parse(test::readFile(manifestFile), nullptr, false);
    ASSERT_TRUE(manifest.is_object());

    EXPECT_TRUE(manifest.contains("source"));
    ASSERT_TRUE(manifest["applications"].is_array());
    ASSERT_EQ(manifest["applications"].size(), 1u);
    const auto& app = manifest["applications"][0];
    EXPECT_EQ(app["app_key"], "veskar.quorin");
    EXPECT_EQ(app["launch_type"], "binary");
    EXPECT_EQ(app["binary_path_windows"], "quorin.exe");
    EXPECT_EQ(app["arguments"], "--minimized");
    EXPECT_EQ(app["is_dashboard_overlay"], true);
    EXPECT_TRUE(app["strings"]["en_us"]["name"].is_string());
    EXPECT_TRUE(app["strings"]["en_us"]["description"].is_string());
    EXPECT_FALSE(std::filesystem::exists(test::quorinExePath().parent_path() / "openvr_api.dll"))
        << "the fake runtime must never sit beside the built executable";
}

TEST_F(ManifestModeExe, RegistersAsUtilityWithAutoLaunchAndShutsDown) {
    FakeOpenVRScript script;
    script.isApplicationInstalled = {false, false, true};
    FakeOpenVR runtime(script);

    const auto result = runMode(client, {L"--register-vrmanifest"});

    EXPECT_EQ(result.exitCode, 0u) << result.standardError;
    EXPECT_EQ(runtime.calls(kContextCalls),
              (std::vector<std::string>{"VR_InitInternal2", "AddApplicationManifest", "IsApplicationInstalled",
                                        "IsApplicationInstalled", "IsApplicationInstalled",
                                        "SetApplicationAutoLaunch", "VR_ShutdownInternal"}));
    const auto init = runtime.callsTo("VR_InitInternal2").at(0);
    EXPECT_EQ(init["applicationType"], vr::VRApplication_Utility);
    EXPECT_TRUE(init["startupInfo"].is_null());
    const auto added = runtime.callsTo("AddApplicationManifest").at(0);
    const std::string path = added["path"];
    EXPECT_EQ(test::utf8Path(path), client.path() / "app.vrmanifest");
    EXPECT_EQ(path.find('/'), std::string::npos) << path;
    EXPECT_EQ(added["temporary"], false);
    for (const auto& poll : runtime.callsTo("IsApplicationInstalled")) {
        EXPECT_EQ(poll["appKey"], "veskar.quorin");
    }
    const auto autoLaunch = runtime.callsTo("SetApplicationAutoLaunch").at(0);
    EXPECT_EQ(autoLaunch["appKey"], "veskar.quorin");
    EXPECT_EQ(autoLaunch["autoLaunch"], true);
    EXPECT_NE(result.standardError.find("[INFO] manifest ready after 300ms"), std::string::npos);
    EXPECT_NE(result.standardError.find("[INFO] manifest registered + auto-launch enabled: veskar.quorin"),
              std::string::npos);
}

TEST_F(ManifestModeExe, UnregistersAndShutsDown) {
    FakeOpenVR runtime;

    const auto result = runMode(client, {L"--unregister-vrmanifest"});

    EXPECT_EQ(result.exitCode, 0u) << result.standardError;
    EXPECT_EQ(runtime.calls(kContextCalls),
              (std::vector<std::string>{"VR_InitInternal2", "RemoveApplicationManifest", "VR_ShutdownInternal"}));
    EXPECT_EQ(test::utf8Path(runtime.callsTo("RemoveApplicationManifest").at(0)["path"]), client.path() / "app.vrmanifest");
    EXPECT_NE(result.standardError.find("[INFO] manifest removed: veskar.quorin"), std::string::npos);
}

TEST_F(ManifestModeExe, BothFlagsRegister) {
    FakeOpenVR runtime;

    const auto result = runMode(client, {L"--unregister-vrmanifest", L"--register-vrmanifest"});

    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(runtime.count("AddApplicationManifest"), 1);
    EXPECT_EQ(runtime.count("RemoveApplicationManifest"), 0);
}

TEST_F(ManifestModeExe, RefusalsExitWithOneNamedByTheRuntimeAfterShutdown) {
    struct Case {
        const char* name;
        const wchar_t* argument;
        FakeOpenVRScript script;
        std::string message;
    };
    FakeOpenVRScript addRefused;
    addRefused.addApplicationManifest = {vr::VRApplicationError_InvalidManifest};
    FakeOpenVRScript autoLaunchRefused;
    autoLaunchRefused.setApplicationAutoLaunch = {vr::VRApplicationError_UnknownApplication};
    FakeOpenVRScript removeRefused;
    removeRefused.removeApplicationManifest = {vr::VRApplicationError_UnknownApplication};
    removeRefused.errorNames = {{vr::VRApplicationError_UnknownApplication, "Runtime_UnknownApplication"}};
    FakeOpenVRScript noInterface;
    noInterface.interfaces = false;
    FakeOpenVRScript neverInstalled;
    neverInstalled.isApplicationInstalled = {false};
    const Case cases[] = {
        {"manifest refused", L"--register-vrmanifest", addRefused,
         "[WARN] AddApplicationManifest: " + test::fakeApplicationErrorName(107)},
        {"auto-launch refused", L"--register-vrmanifest", autoLaunchRefused,
         "[WARN] SetApplicationAutoLaunch: " + test::fakeApplicationErrorName(104)},
        {"never installed", L"--register-vrmanifest", neverInstalled, "[WARN] timeout after 2000ms"},
        {"runtime serves no interface", L"--register-vrmanifest", noInterface,
         "[WARN] AddApplicationManifest: VRApplicationError_IPCFailed"},
        {"removal refused", L"--unregister-vrmanifest", removeRefused,
         "[WARN] RemoveApplicationManifest: Runtime_UnknownApplication"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenVR runtime(c.script);

        const auto result = runMode(client, {c.argument});

        EXPECT_EQ(result.exitCode, 1u);
        EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.standardError;
        ASSERT_FALSE(runtime.calls(kContextCalls).empty());
        EXPECT_EQ(runtime.calls(kContextCalls).back(), "VR_ShutdownInternal");
    }
}

TEST_F(ManifestModeExe, FailedStartUpExitsWithOneWithoutRegistrarCallsOrShutdown) {
    struct Case {
        const char* name;
        bool runtimeInstalled;
        int initError;
    };
    const Case cases[] = {
        {"runtime not installed", false, 0},
        {"VR_Init fails", true, vr::VRInitError_Init_HmdNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenVRScript script;
        script.runtimeInstalled = c.runtimeInstalled;
        script.initError = c.initError;
        FakeOpenVR runtime(script);

        const auto result = runMode(client, {L"--register-vrmanifest"});

        const int reported = c.runtimeInstalled ? c.initError : vr::VRInitError_Init_InstallationNotFound;
        EXPECT_EQ(result.exitCode, 1u);
        EXPECT_NE(result.standardError.find("[ERROR] CLI VR_Init(Utility) failed: " +
                                            test::fakeInitErrorDescription(reported)),
                  std::string::npos)
            << result.standardError;
        EXPECT_EQ(runtime.calls(kContextCalls),
                  (std::vector<std::string>{"VR_InitInternal2", "VR_GetVRInitErrorAsEnglishDescription"}));
    }
}
