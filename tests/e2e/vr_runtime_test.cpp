// The real quorin.exe with what may sit beside it as openvr_api.dll: the SDK's own DLL, which finds
// the stand-in runtime core (or not) through the Wine prefix's path registry, a DLL lacking an
// entry point, a file that is no DLL, or nothing. Each run is a copy of the executable in a folder
// of its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <openvr.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/stand_in_runtime.h"
#include "tests/support/temp_dir.h"

using namespace quorin;
using namespace std::chrono_literals;
using test::ClientFolder;
using test::RuntimeInstall;
using test::StandInRuntime;
using test::StandInRuntimeScript;

namespace {

// The command id that the tray menu's Exit posts to the main window, the same one
// client_window_control sends.
constexpr WPARAM kTrayExitCommand = 203;
// The description expected from every manifest mode that finds no usable DLL, whatever the
// loader's own warning said.
const std::string kNoApiLibraryDescription = "OpenVR API library not found: no usable openvr_api.dll beside the executable";

// Sdk keeps the DLL that ClientFolder put in place; every other value replaces it or removes it.
enum class RuntimeDll { Sdk, WithoutInitToken, NotADll, OtherArchitecture, None };

// The DLL's bytes, marked as an image for 32-bit x86 in its file header.
std::string otherArchitecture(const std::filesystem::path& dll) {
    std::string bytes = test::readFile(dll);
    std::uint32_t peHeader = 0;
    // The DOS header's field at 0x3c holds the file offset of the "PE\0\0" signature; the Machine
    // field follows the signature's 4 bytes and is written low byte first.
    std::memcpy(&peHeader, bytes.data() + 0x3c, sizeof(peHeader));
    bytes[peHeader + 4] = '\x4c';  // IMAGE_FILE_MACHINE_I386, 0x014c
    bytes[peHeader + 5] = '\x01';
    return bytes;
}

// Must run after the ClientFolder is made and before the client starts, since it rewrites the DLL
// in that folder.
void placeRuntime(ClientFolder& client, RuntimeDll dll) {
    switch (dll) {
    case RuntimeDll::Sdk: break;
    case RuntimeDll::WithoutInitToken: client.putRuntimeDll(test::openVRDllWithoutInitToken()); break;
    // Only the two leading bytes of a DOS header, then text; the tests expect loading to fail with
    // GLE 193.
    case RuntimeDll::NotADll: client.putRuntimeDllBytes("MZ, but no more of a DLL than that\n"); break;
    case RuntimeDll::OtherArchitecture: client.putRuntimeDllBytes(otherArchitecture(test::sdkOpenVRDll())); break;
    case RuntimeDll::None: client.removeRuntimeDll(); break;
    }
}

// The file that the client writes its log to. RunningClient deletes it before each run so that
// logged() counts only that run's lines.
std::filesystem::path clientLog() {
    return test::roamingAppDataDir() / L"Quorin" / L"quorin.log";
}

// Polls every 100ms. The condition is checked before the deadline, so a condition already true
// passes even with a zero limit, and a condition that becomes true just in time still counts.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// A normal start of the client copy, hidden in the notification area, on a thread of its own.
class RunningClient {
public:
    // Runs runProcess on an async thread so the test can read the log and post messages while the
    // client runs. The 120s timeout outlasts the 60s waits, so those waits fail first.
    explicit RunningClient(const ClientFolder& client) {
        std::error_code ec;
        std::filesystem::remove(clientLog(), ec);
        test::ProcessOptions options;
        options.timeout = 120s;
        options.workingDirectory = client.path();
        // Captures the path and options by value, so the thread uses its own copies of them.
        result = std::async(std::launch::async, [exe = client.exe(), options] {
            return test::runProcess(exe, {L"--minimized"}, options);
        });
    }

    int logged(const std::string& text) const {
        const std::string log = test::readFile(clientLog());
        int count = 0;
        // The search resumes after each match, so matches never overlap: "aa" counts once in
        // "aaa".
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
            ++count;
        }
        return count;
    }
    bool waitForLog(const std::string& text, int times = 1) const {
        // Waits up to 60s for the text to appear at least `times` times.
        return waitFor([&] { return logged(text) >= times; }, 60s);
    }
    // A zero wait checks, without blocking, whether runProcess has returned.
    bool ended() const { return result.wait_for(0s) == std::future_status::ready; }

    // The tray menu's "Exit".
    test::ProcessResult exitThroughTray() {
        // Retries until the window exists and the post succeeds, since the client may not have
        // made its window yet. The result is ignored: finish() then waits, bounded by the process
        // timeout.
        waitFor(
            [&] {
                HWND window = FindWindowW(L"QuorinMain", nullptr);
                return window != nullptr && PostMessageW(window, WM_COMMAND, kTrayExitCommand, 0);
            },
            60s);
        return finish();
    }

    // Blocks until the process ends. A future yields its result once, so finish or exitThroughTray
    // may be called only once per RunningClient.
    test::ProcessResult finish() { return result.get(); }

private:
    std::future<test::ProcessResult> result;
};

}  // namespace

TEST(ClientWithRuntime, RegistersItsManifestAndEndsOnSteamVRsQuit) {
    StandInRuntimeScript script;
    script.isApplicationInstalled = {false, false, true};
    StandInRuntime runtime(script);
    ClientFolder client;

    RunningClient running(client);
    // Stops waiting if the client ends early, so the ASSERT below reports an early exit instead of
    // a 60s wait.
    ASSERT_TRUE(waitFor([&] { return runtime.count("SetApplicationAutoLaunch") == 1 || running.ended(); }, 60s))
        << "the manifest was not registered";
    ASSERT_FALSE(running.ended());
    // Sent only after auto-launch is on, so the quit cannot cut the registration short.
    runtime.queueEvent(vr::VREvent_Quit);
    const auto result = running.finish();

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0u) << result.standardError;
    const auto init = runtime.callsTo("Init");
    ASSERT_EQ(init.size(), 1u);
    // The running client starts as a Background application, unlike the Utility start of the
    // manifest modes.
    EXPECT_EQ(init[0]["applicationType"], vr::VRApplication_Background);
    // The registration thread finds the key missing, adds the manifest, waits for the install and
    // turns auto-launch on, once.
    EXPECT_EQ(runtime.count("AddApplicationManifest"), 1);
    EXPECT_EQ(runtime.count("IsApplicationInstalled"), 3);
    EXPECT_EQ(test::utf8Path(runtime.callsTo("AddApplicationManifest").at(0)["path"]),
              client.path() / "app.vrmanifest");
    EXPECT_EQ(runtime.callsTo("SetApplicationAutoLaunch").at(0)["appKey"], "veskar.quorin");
    EXPECT_EQ(runtime.count("AcknowledgeQuit_Exiting"), 1);
    // PollNextEvent is filtered out because the client polls for as long as it runs. The last
    // remaining call must be Cleanup, and the next check requires exactly one.
    const auto calls = runtime.calls({"PollNextEvent"});
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "Cleanup");
    EXPECT_EQ(runtime.count("Cleanup"), 1);

    const std::string& log = result.standardError;
    // The loaded line must name the DLL in the client's own folder by its full path.
    const auto loaded = log.find("[INFO] OpenVR API library: loaded " + test::utf8(client.path() / "openvr_api.dll"));
    const auto quit = log.find("[INFO] SteamVR quit event received");
    const auto shutdown = log.find("[INFO] Shutting down OpenVR input");
    EXPECT_NE(loaded, std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] OpenVR initialized successfully"), std::string::npos);
    ASSERT_NE(quit, std::string::npos) << log;
    EXPECT_NE(shutdown, std::string::npos);
    // The order is checked: shutdown is logged only after the quit event.
    EXPECT_LT(quit, shutdown);
}

TEST(ClientWithRuntime, StartsWhateverTheRuntimeSays) {
    struct Case {
        const char* name;
        RuntimeDll dll;
        RuntimeInstall install;
        StandInRuntimeScript script;
        std::vector<std::string> lines;
        // The start-up fails and is tried again later; the loader still speaks only once.
        bool retried;
    };
    StandInRuntimeScript noHeadset;
    // The headset is absent but the runtime works, so initialisation succeeds after the warning
    // and is not retried.
    noHeadset.hmdPresent = false;
    StandInRuntimeScript initFails;
    initFails.initError = vr::VRInitError_Init_HmdNotFound;
    // "no path registry" loads the SDK's DLL, which finds no runtime; only the three cases before
    // it use a DLL that is not the SDK's.
    const Case cases[] = {
        {"no DLL", RuntimeDll::None, RuntimeInstall::Complete, {},
         {"[INFO] OpenVR API library: no openvr_api.dll beside the executable (looked for ",
          "[ERROR] OpenVR runtime is not installed"},
         true},
        {"DLL without an entry point", RuntimeDll::WithoutInitToken, RuntimeInstall::Complete, {},
         {"has no entry point VR_GetInitToken; running without OpenVR", "[ERROR] OpenVR runtime is not installed"}, true},
        {"file that is no DLL", RuntimeDll::NotADll, RuntimeInstall::Complete, {},
         {"[WARN] OpenVR API library: LoadLibraryExW failed for ", "(GLE=193)",
          "[ERROR] OpenVR runtime is not installed"},
         true},
        {"no path registry", RuntimeDll::Sdk, RuntimeInstall::NoRegistry, {},
         {"[INFO] OpenVR API library: loaded ", "[ERROR] OpenVR runtime is not installed"}, true},
        {"bin without the core", RuntimeDll::Sdk, RuntimeInstall::NoCoreDll, {},
         {"[WARN] No HMD detected", "[ERROR] Failed to initialize OpenVR: vrclient Shared Lib Not Found (102)"}, true},
        {"no headset", RuntimeDll::Sdk, RuntimeInstall::Complete, noHeadset,
         {"[WARN] No HMD detected", "[INFO] OpenVR initialized successfully"}, false},
        {"VR_Init fails", RuntimeDll::Sdk, RuntimeInstall::Complete, initFails,
         {"[ERROR] Failed to initialize OpenVR: Hmd Not Found (108)"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInRuntime runtime(c.script, c.install);
        ClientFolder client;
        placeRuntime(client, c.dll);

        RunningClient running(client);
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(running.waitForLog(line)) << line;
        }
        // Retried cases must log initialisation at least twice, while any loader line appears only
        // once.
        if (c.retried) {
            EXPECT_TRUE(running.waitForLog("[INFO] Initializing OpenVR input", 2));
            // The prefix matches INFO and WARN loader lines alike, so a count of 1 covers every
            // way the load can end.
            EXPECT_EQ(running.logged("] OpenVR API library: "), 1);
        }
        // The tray's Exit should end the client with 0 whether or not OpenVR started.
        const auto result = running.exitThroughTray();

        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 0u) << result.standardError;
        // Each line must also appear on standard error, not only in the log file.
        for (const std::string& line : c.lines) {
            EXPECT_NE(result.standardError.find(line), std::string::npos) << line;
        }
        if (c.dll != RuntimeDll::Sdk) {
            EXPECT_TRUE(runtime.record().empty()) << "a DLL that is not the SDK's reached the runtime";
        }
    }
}

TEST(ManifestModeWithoutRuntime, ExitsWithOneAndTheLoadersDescription) {
    struct Case {
        const char* name;
        RuntimeDll dll;
        std::string warning;
    };
    // The "no DLL" case has no warning: the loader logs that case as INFO, so the WARN check is
    // skipped.
    const Case cases[] = {
        {"no DLL", RuntimeDll::None, ""},
        {"DLL without an entry point", RuntimeDll::WithoutInitToken, "has no entry point VR_GetInitToken; running without OpenVR"},
        // Windows' ERROR_BAD_EXE_FORMAT.
        {"file that is no DLL", RuntimeDll::NotADll, "openvr_api.dll (GLE=193); running without OpenVR"},
        {"DLL of another architecture", RuntimeDll::OtherArchitecture, "openvr_api.dll (GLE=193); running without OpenVR"},
    };
    // One runtime serves every case. Its record keeps growing, so it is checked only once, after
    // the loops.
    StandInRuntime runtime;
    for (const Case& c : cases) {
        for (const wchar_t* argument : {L"--register-vrmanifest", L"--unregister-vrmanifest"}) {
            SCOPED_TRACE(std::string(c.name) + (argument[2] == L'r' ? ", register" : ", unregister"));
            ClientFolder client;
            placeRuntime(client, c.dll);

            // Runs with default options, so the expected outcome does not depend on the working
            // folder.
            const auto result = test::runProcess(client.exe(), {argument});

            EXPECT_FALSE(result.timedOut);
            EXPECT_EQ(result.exitCode, 1u);
            EXPECT_NE(result.standardError.find("[ERROR] CLI VR_Init(Utility) failed: " + kNoApiLibraryDescription),
                      std::string::npos)
                << result.standardError;
            if (!c.warning.empty()) {
                const auto warning = result.standardError.find("[WARN] OpenVR API library: ");
                EXPECT_NE(warning, std::string::npos) << result.standardError;
                // The search starts at the WARN prefix, so the case's text must come in that line
                // or later.
                EXPECT_NE(result.standardError.find(c.warning, warning), std::string::npos) << result.standardError;
            }
        }
    }
    // None of them reached the runtime that the path registry names.
    EXPECT_TRUE(runtime.record().empty());
}

// Plants the SDK's DLL in the working folder and first on PATH, where a default DLL search would
// find it; the client must still report none beside itself.
TEST(ManifestModeWithoutRuntime, NeverLoadsARuntimeFromTheWorkingFolderOrPath) {
    StandInRuntime runtime;
    ClientFolder client;
    client.removeRuntimeDll();
    test::TempDir planted;
    std::filesystem::copy_file(test::sdkOpenVRDll(), planted / L"openvr_api.dll");
    test::ProcessOptions options;
    options.workingDirectory = planted.path();
    // PATH puts the planted folder before the system folders.
    options.environment = {{L"PATH", planted.path().wstring() + L";C:\\windows\\system32;C:\\windows"}};

    const auto result = test::runProcess(client.exe(), {L"--register-vrmanifest"}, options);

    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_NE(result.standardError.find("[INFO] OpenVR API library: no openvr_api.dll beside the executable"),
              std::string::npos)
        << result.standardError;
    EXPECT_TRUE(runtime.record().empty());
}
