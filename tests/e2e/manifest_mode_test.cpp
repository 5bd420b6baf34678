#include "client/command_line_modes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/openvr/openvr.h"
#include "platform/openvr/openvr_simulation.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace quorin;
using common::LogLevel;
using openvr_simulation::RuntimeScript;
using openvr_simulation::SimulatedRuntime;

namespace {

std::vector<std::string> applicationsOperations(const openvr_simulation::RuntimeRecord& record) {
    std::vector<std::string> operations;
    for (const auto& call : record.applicationsCalls) {
        operations.push_back(call.operation);
    }
    return operations;
}

}  // namespace

// This build has no OpenVR runtime, so the real executable stops at start-up in either direction.
TEST(ManifestModeExe, FailsWithoutAnOpenVRRuntime) {
    const std::string expected =
        std::string("[ERROR] CLI VR_Init(Utility) failed: ") +
        vr::VR_GetVRInitErrorAsEnglishDescription(vr::VRInitError_Init_InstallationNotFound);
    const std::vector<std::vector<std::wstring>> commandLines = {
        {L"--register-vrmanifest"},
        {L"--unregister-vrmanifest"},
        {L"--unregister-vrmanifest", L"--register-vrmanifest"},
    };
    for (const auto& arguments : commandLines) {
        SCOPED_TRACE(testing::PrintToString(arguments.size()));
        const auto result = test::runProcess(test::quorinExePath(), arguments);
        ASSERT_TRUE(result.started);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 1u);
        EXPECT_NE(result.standardError.find(expected), std::string::npos) << result.standardError;
        EXPECT_EQ(result.standardError.find("polling for manifest install"), std::string::npos);
        EXPECT_EQ(result.standardError.find("manifest removed"), std::string::npos);
    }
}

TEST(ManifestModeExe, ShipsTheManifestBesideTheExecutable) {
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
}

// The mode itself, run in this process over a simulated runtime.
TEST(ManifestModeInProcess, RegistersAsUtilityAndShutsOpenVRDown) {
    SimulatedRuntime runtime;
    test::LogCapture log;

    EXPECT_EQ(apps::runManifestMode(true), 0);

    const auto record = runtime.record();
    EXPECT_EQ(record.initTypes, std::vector<vr::EVRApplicationType>{vr::VRApplication_Utility});
    EXPECT_EQ(record.initStartupInfo, std::vector<std::string>{"(null)"});
    EXPECT_EQ(applicationsOperations(record), (std::vector<std::string>{"AddApplicationManifest",
                                                                        "IsApplicationInstalled",
                                                                        "SetApplicationAutoLaunch"}));
    ASSERT_FALSE(record.calls.empty());
    EXPECT_EQ(record.calls.back(), "VR_Shutdown");
    EXPECT_FALSE(record.running);
    EXPECT_TRUE(log.contains(LogLevel::INFO, "manifest registered + auto-launch enabled: veskar.quorin"));
}

TEST(ManifestModeInProcess, UnregistersAndShutsOpenVRDown) {
    SimulatedRuntime runtime;

    EXPECT_EQ(apps::runManifestMode(false), 0);

    const auto record = runtime.record();
    EXPECT_EQ(applicationsOperations(record), std::vector<std::string>{"RemoveApplicationManifest"});
    EXPECT_EQ(record.calls.back(), "VR_Shutdown");
}

TEST(ManifestModeInProcess, RegistrarFailureExitsWithOneAfterShutdown) {
    RuntimeScript script;
    script.removeManifestResult = vr::VRApplicationError_UnknownApplication;
    SimulatedRuntime runtime(script);

    EXPECT_EQ(apps::runManifestMode(false), 1);

    EXPECT_EQ(runtime.record().calls.back(), "VR_Shutdown");
}

TEST(ManifestModeInProcess, FailedStartUpMakesNoRegistrarCallAndNoShutdown) {
    RuntimeScript script;
    script.runtimeInstalled = false;
    SimulatedRuntime runtime(script);
    test::LogCapture log;

    EXPECT_EQ(apps::runManifestMode(true), 1);

    const auto record = runtime.record();
    EXPECT_TRUE(record.applicationsCalls.empty());
    EXPECT_EQ(std::count(record.calls.begin(), record.calls.end(), "VR_Shutdown"), 0);
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  std::string("CLI VR_Init(Utility) failed: ") +
                                  vr::VR_GetVRInitErrorAsEnglishDescription(vr::VRInitError_Init_InstallationNotFound)});
}
