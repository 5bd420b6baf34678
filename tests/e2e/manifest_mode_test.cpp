// The manifest modes of the real quorin.exe, run from a folder that holds a copy of it, its
// app.vrmanifest and the OpenVR SDK's openvr_api.dll, which finds the stand-in runtime core through
// the Wine prefix's path registry. The core scripts SteamVR's answers and records the calls that
// cross into it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <windows.h>
#include <bcrypt.h>

#include <openvr.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/stand_in_runtime.h"
#include "tests/support/temp_dir.h"

using namespace quorin;
using test::ClientFolder;
using test::RuntimeInstall;
using test::StandInRuntime;
using test::StandInRuntimeScript;

namespace {

// The calls that the SDK's DLL, the header's VR_Init and VRApplications() make on their own, left
// out of sequences.
const std::vector<std::string> kContextCalls = {"VRClientCoreFactory", "BIsHmdPresent", "IsInterfaceVersionValid",
                                                "GetGenericInterface"};

// The file's SHA-256 in lower-case hexadecimal, empty when it cannot be read.
std::string sha256(const std::filesystem::path& file) {
    // An empty read gives an empty result at the end, whatever its cause, so a missing file can
    // never compare equal to an expected hash.
    const std::string bytes = test::readFile(file);
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Zeroed so the hex loop reads defined bytes even when a step below failed; 32 bytes is
    // SHA-256's length, giving 64 hex digits.
    unsigned char digest[32] = {};
    // The && chain stops at the first failed step, so hashed is true only when all four calls
    // succeed; each call needs the handle that the one before it filled.
    const bool hashed =
        BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
        BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
        BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                      static_cast<ULONG>(bytes.size()), 0)) &&
        BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof(digest), 0));
    // Each handle is released only if it was opened, in reverse order of creation, because the
    // chain may have stopped before either one existed.
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    if (algorithm != nullptr) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    std::string hex;
    // Each byte becomes two digits, high nibble first: 0xA7 gives "a", then "7".
    for (const unsigned char byte : digest) {
        constexpr const char* kDigits = "0123456789abcdef";
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0xF]);
    }
    return hashed && !bytes.empty() ? hex : std::string();
}

// Gives a manifest mode a minute. The EXPECTs record a failed start or a timeout without ending
// the test, so the caller's checks still run on whatever came back.
test::ProcessResult runMode(const ClientFolder& client, const std::vector<std::wstring>& arguments) {
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    auto result = test::runProcess(client.exe(), arguments, options);
    EXPECT_TRUE(result.started) << result.standardError;
    EXPECT_FALSE(result.timedOut);
    return result;
}

// Google Test makes a new fixture for each test, so every test gets its own ClientFolder and sees
// no files that another test left behind.
class ManifestModeExe : public ::testing::Test {
protected:
    ClientFolder client;
};

}  // namespace

// Checks the manifest that the build put beside quorin.exe, not a test copy. Parsing with
// exceptions off turns bad JSON into a discarded value, which the is_object check rejects.
TEST(ManifestModeFiles, ShipsTheManifestBesideTheExecutable) {
    const auto manifestFile = test::quorinExePath().parent_path() / "app.vrmanifest";
    const auto manifest = nlohmann::json::parse(test::readFile(manifestFile), nullptr, false);
    ASSERT_TRUE(manifest.is_object());

    EXPECT_TRUE(manifest.contains("source"));
    ASSERT_TRUE(manifest["applications"].is_array());
    ASSERT_EQ(manifest["applications"].size(), 1u);
    const auto& app = manifest["applications"][0];
    // This app key is the one that every runtime call in the mode tests below is expected to
    // carry.
    EXPECT_EQ(app["app_key"], "veskar.quorin");
    EXPECT_EQ(app["launch_type"], "binary");
    EXPECT_EQ(app["binary_path_windows"], "quorin.exe");
    EXPECT_EQ(app["arguments"], "--minimized");
    EXPECT_EQ(app["is_dashboard_overlay"], true);
    EXPECT_TRUE(app["strings"]["en_us"]["name"].is_string());
    EXPECT_TRUE(app["strings"]["en_us"]["description"].is_string());
}

TEST(ManifestModeFiles, ShipsTheSdksOpenVRDllAndItsLicenceBesideTheExecutable) {
    const auto folder = test::quorinExePath().parent_path();

    // A fixed hash pins the exact build of the DLL that ships, not only its presence.
    EXPECT_EQ(sha256(folder / "openvr_api.dll"), "0ba4d3049449403e1966cf8922ac5c2e6130fabe72c0cc6b3218da82f9110ac9");
    EXPECT_NE(test::readFile(folder / "LICENSE-openvr.txt").find("Copyright (c) 2015, Valve Corporation"),
              std::string::npos);
}

TEST_F(ManifestModeExe, RegistersAsUtilityWithAutoLaunchAndShutsDown) {
    StandInRuntimeScript script;
    // Two false answers, then true: the client must poll three times before it turns auto-launch
    // on.
    script.isApplicationInstalled = {false, false, true};
    StandInRuntime runtime(script);

    const auto result = runMode(client, {L"--register-vrmanifest"});

    EXPECT_EQ(result.exitCode, 0u) << result.standardError;
    // calls(kContextCalls) drops the SDK's own setup calls. What remains is only what the client
    // asked for, in order: start, add, three polls, auto-launch, shutdown.
    EXPECT_EQ(runtime.calls(kContextCalls),
              (std::vector<std::string>{"Init", "AddApplicationManifest", "IsApplicationInstalled",
                                        "IsApplicationInstalled", "IsApplicationInstalled",
                                        "SetApplicationAutoLaunch", "Cleanup"}));
    const auto init = runtime.callsTo("Init").at(0);
    EXPECT_EQ(init["applicationType"], vr::VRApplication_Utility);
    // A null startupInfo shows that the client passes no startup info to Init.
    EXPECT_TRUE(init["startupInfo"].is_null());
    const auto added = runtime.callsTo("AddApplicationManifest").at(0);
    const std::string path = added["path"];
    EXPECT_EQ(test::utf8Path(path), client.path() / "app.vrmanifest");
    // The path must name this folder's manifest and contain no forward slash, so it is given in
    // Windows form.
    EXPECT_EQ(path.find('/'), std::string::npos) << path;
    // false asks for a permanent registration, not one that lasts only for the session.
    EXPECT_EQ(added["temporary"], false);
    for (const auto& poll : runtime.callsTo("IsApplicationInstalled")) {
        EXPECT_EQ(poll["appKey"], "veskar.quorin");
    }
    const auto autoLaunch = runtime.callsTo("SetApplicationAutoLaunch").at(0);
    EXPECT_EQ(autoLaunch["appKey"], "veskar.quorin");
    EXPECT_EQ(autoLaunch["autoLaunch"], true);
    // The script's third answer is the first true one, and the log is expected to put readiness at
    // 300ms.
    EXPECT_NE(result.standardError.find("[INFO] manifest ready after 300ms"), std::string::npos);
    EXPECT_NE(result.standardError.find("[INFO] manifest registered + auto-launch enabled: veskar.quorin"),
              std::string::npos);
}

TEST_F(ManifestModeExe, UnregistersAndShutsDown) {
    StandInRuntime runtime;

    const auto result = runMode(client, {L"--unregister-vrmanifest"});

    EXPECT_EQ(result.exitCode, 0u) << result.standardError;
    // Removal needs no polling: one call between start and shutdown.
    EXPECT_EQ(runtime.calls(kContextCalls),
              (std::vector<std::string>{"Init", "RemoveApplicationManifest", "Cleanup"}));
    EXPECT_EQ(test::utf8Path(runtime.callsTo("RemoveApplicationManifest").at(0)["path"]), client.path() / "app.vrmanifest");
    EXPECT_NE(result.standardError.find("[INFO] manifest removed: veskar.quorin"), std::string::npos);
}

// The unregister flag comes first, yet only registration happens: one add and no removal.
TEST_F(ManifestModeExe, BothFlagsRegister) {
    StandInRuntime runtime;

    const auto result = runMode(client, {L"--unregister-vrmanifest", L"--register-vrmanifest"});

    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(runtime.count("AddApplicationManifest"), 1);
    EXPECT_EQ(runtime.count("RemoveApplicationManifest"), 0);
}

TEST_F(ManifestModeExe, RefusalsExitWithOneNamedByTheRuntimeAfterShutdown) {
    struct Case {
        const char* name;
        const wchar_t* argument;
        StandInRuntimeScript script;
        std::string message;
    };
    StandInRuntimeScript addRefused;
    addRefused.addApplicationManifest = {vr::VRApplicationError_InvalidManifest};
    StandInRuntimeScript autoLaunchRefused;
    autoLaunchRefused.setApplicationAutoLaunch = {vr::VRApplicationError_UnknownApplication};
    StandInRuntimeScript removeRefused;
    removeRefused.removeApplicationManifest = {vr::VRApplicationError_UnknownApplication};
    // errorNames lets the runtime give its own name for a code, and the client is expected to
    // print that name.
    removeRefused.errorNames = {{vr::VRApplicationError_UnknownApplication, "Runtime_UnknownApplication"}};
    StandInRuntimeScript removeRefusedWithoutName;
    removeRefusedWithoutName.removeApplicationManifest = {vr::VRApplicationError_UnknownApplication};
    // nullopt means the runtime has no name for the code; the expected text shows that the client
    // then prints VRApplicationError_Unknown.
    removeRefusedWithoutName.errorNames = {{vr::VRApplicationError_UnknownApplication, std::nullopt}};
    StandInRuntimeScript noInterface;
    // The runtime serves no interface, so the add is expected to fail with IPCFailed instead of
    // reaching the registrar.
    noInterface.interfaces = false;
    StandInRuntimeScript neverInstalled;
    // The script never answers true, so the client can only stop at its own time limit, expected
    // at 2000ms.
    neverInstalled.isApplicationInstalled = {false};
    const Case cases[] = {
        {"manifest refused", L"--register-vrmanifest", addRefused,
         "[WARN] AddApplicationManifest: " + test::standInApplicationErrorName(107)},
        {"auto-launch refused", L"--register-vrmanifest", autoLaunchRefused,
         "[WARN] SetApplicationAutoLaunch: " + test::standInApplicationErrorName(104)},
        {"never installed", L"--register-vrmanifest", neverInstalled, "[WARN] timeout after 2000ms"},
        {"runtime serves no interface", L"--register-vrmanifest", noInterface,
         "[WARN] AddApplicationManifest: VRApplicationError_IPCFailed"},
        {"removal refused", L"--unregister-vrmanifest", removeRefused,
         "[WARN] RemoveApplicationManifest: Runtime_UnknownApplication"},
        {"removal refused, the runtime naming nothing", L"--unregister-vrmanifest", removeRefusedWithoutName,
         "[WARN] RemoveApplicationManifest: VRApplicationError_Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInRuntime runtime(c.script);

        const auto result = runMode(client, {c.argument});

        EXPECT_EQ(result.exitCode, 1u);
        EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.standardError;
        // Asserted first because back() on an empty vector is undefined. Every refusal must still
        // end with Cleanup as the last call the client makes.
        ASSERT_FALSE(runtime.calls(kContextCalls).empty());
        EXPECT_EQ(runtime.calls(kContextCalls).back(), "Cleanup");
    }
}

// Each failure as the SDK's DLL reports it, in its own words.
TEST_F(ManifestModeExe, FailedStartUpExitsWithOneAndTheSdksText) {
    struct Case {
        const char* name;
        RuntimeInstall install;
        int initError;
        std::string description;
        // The core was loaded and refused to start.
        bool coreStarted;
    };
    // The first four installs break the runtime lookup before the core is loaded. Only Complete
    // loads the core, and the scripted initError then makes its Init fail.
    const Case cases[] = {
        {"no path registry", RuntimeInstall::NoRegistry, 0, "Installation path could not be located (110)", false},
        {"the registry names a folder that is gone", RuntimeInstall::MissingRuntimeFolder, 0,
         "Installation Not Found (100)", false},
        {"runtime folder without bin", RuntimeInstall::NoBinFolder, 0, "Installation Corrupt (101)", false},
        {"bin without the core", RuntimeInstall::NoCoreDll, 0, "vrclient Shared Lib Not Found (102)", false},
        {"the core's Init fails", RuntimeInstall::Complete, vr::VRInitError_Init_HmdNotFound, "Hmd Not Found (108)",
         true},
    };
    for (const Case& c : cases) {
        for (const wchar_t* argument : {L"--register-vrmanifest", L"--unregister-vrmanifest"}) {
            // argument[2] is 'r' for "--register-vrmanifest" and 'u' for
            // "--unregister-vrmanifest", which picks the trace's suffix.
            SCOPED_TRACE(std::string(c.name) + (argument[2] == L'r' ? ", register" : ", unregister"));
            StandInRuntimeScript script;
            // 0 for the four cases where the core is never loaded, so no error is scripted there.
            script.initError = c.initError;
            StandInRuntime runtime(script, c.install);

            const auto result = runMode(client, {argument});

            EXPECT_EQ(result.exitCode, 1u);
            // The SDK's own description, with its code in brackets, must follow the client's
            // prefix.
            EXPECT_NE(result.standardError.find("[ERROR] CLI VR_Init(Utility) failed: " + c.description),
                      std::string::npos)
                << result.standardError;
            // No registrar call and no shutdown: a core that failed its Init is unloaded without one.
            EXPECT_EQ(runtime.calls({"VRClientCoreFactory"}),
                      c.coreStarted ? std::vector<std::string>{"Init"} : std::vector<std::string>{});
        }
    }
}
