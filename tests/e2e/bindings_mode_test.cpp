/*
 * Runs the quorin executable with --patch-bindings and --unpatch-bindings against a SteamVR folder
 * built under the working folder. Each test checks the exit code, the log on standard error and
 * the files the run leaves. The BindingsMode fixture points the prefix's openvrpaths.vrpath at
 * that folder through PathRegistry, and each test writes the generic_hmd bindings file, and
 * sometimes a backup, before running. Patching marks the generic file and creates the two
 * lighthouse files. Restoring puts back the backup's bytes or, when the backup is unusable, erases
 * the added markers and bindings.
 */
#include "tests/support/process.h"
#include "tests/support/stand_in_runtime.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

#include <windows.h>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorin::test;

namespace {

// Tab-indented with a closing newline. Tests compare the backup and the restored file to these
// exact bytes, so a restore that re-serialized the JSON would fail.
const std::string kGenericHmd = "{\n"
                                "\t\"action_manifest_version\": 0,\n"
                                "\t\"app_key\": \"openvr.component.vrcompositor\",\n"
                                "\t\"bindings\": {\n"
                                "\t\t\"/actions/lasermouse\": {\n"
                                "\t\t\t\"poses\": [{\"output\": \"/actions/lasermouse/in/pointer\", "
                                "\"path\": \"/user/head/pose/raw\"}],\n"
                                "\t\t\t\"sources\": []\n"
                                "\t\t}\n"
                                "\t},\n"
                                "\t\"controller_type\": \"generic_hmd\"\n"
                                "}\n";

bool carriesCurrentMarker(const fs::path& file) {
    // Parsed without exceptions: text that is not JSON gives a discarded value, which is not an
    // object, so the answer is false rather than a throw.
    const json document = json::parse(readFile(file), nullptr, false);
    // A missing key counts as unmarked. Only quorin_patched_v2 is looked for, so a file with only
    // the v1 key reads as unmarked.
    return document.is_object() && document.value("quorin_patched_v2", false);
}

// Runs quorin.exe against a SteamVR folder in the test's working folder (the Linux side, a Z:
// path), found through the Wine prefix's own openvrpaths.vrpath. Whatever the prefix held there
// before is put back afterwards.
class BindingsMode : public ::testing::Test {
protected:
    void SetUp() override {
        vrpath = registry.file();
        // A space and a non-ASCII letter in the folder name make every run pass through path
        // handling that must keep both.
        runtime = fs::current_path() / L"Steam VR \u00e9";
        // Removes whatever an earlier, interrupted run left under that name.
        fs::remove_all(runtime);
        configDir = runtime / "resources" / "config";
        fs::create_directories(configDir);
    }

    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(runtime, ec);
    }

    // Writes the runtime folder itself as the entry, converted to UTF-8.
    void writeVrpath() { writeVrpath(utf8(runtime)); }
    void writeVrpath(const std::string& runtimeEntry) { registry.writeRuntimeEntry(runtimeEntry); }

    // Flags a run that did not start or that timed out, but still returns the result so the test
    // can check the exit code and log.
    ProcessResult run(const wchar_t* flag, const fs::path& workingDirectory = {}) {
        ProcessOptions options;
        options.workingDirectory = workingDirectory;
        const ProcessResult result = runProcess(quorinExePath(), {flag}, options);
        EXPECT_TRUE(result.started) << result.standardError;
        EXPECT_FALSE(result.timedOut);
        return result;
    }

    fs::path generic() const { return configDir / "vrcompositor_bindings_generic_hmd.json"; }
    fs::path backup() const { return configDir / "vrcompositor_bindings_generic_hmd.json.quorin_backup"; }
    fs::path lighthouseBindings() const { return configDir / "vrcompositor_bindings_lighthouse_hmd.json"; }
    fs::path lighthouseProfile() const { return configDir / "lighthouse_hmd_profile.json"; }

    PathRegistry registry;
    fs::path vrpath, runtime, configDir;
};

TEST_F(BindingsMode, PatchesOnceAndRestoresTheOriginalBytes) {
    writeVrpath();
    writeFile(generic(), kGenericHmd);

    const auto first = run(L"--patch-bindings");
    EXPECT_EQ(first.exitCode, 0u) << first.standardError;
    EXPECT_NE(first.standardError.find("[INFO] Quorin[patch]: patched "), std::string::npos) << first.standardError;
    EXPECT_TRUE(carriesCurrentMarker(generic()));
    EXPECT_TRUE(carriesCurrentMarker(lighthouseBindings()));
    EXPECT_TRUE(carriesCurrentMarker(lighthouseProfile()));
    // The backup holds the file as it was before the patch, byte for byte.
    EXPECT_EQ(readFile(backup()), kGenericHmd);

    const std::string patched = readFile(generic());
    // A second patch sees the marker and leaves the bytes exactly as the first patch wrote them.
    const auto second = run(L"--patch-bindings");
    EXPECT_EQ(second.exitCode, 0u) << second.standardError;
    EXPECT_NE(second.standardError.find("[INFO] Quorin[patch]: generic_hmd bindings already patched"),
              std::string::npos)
        << second.standardError;
    EXPECT_EQ(readFile(generic()), patched);

    const auto restore = run(L"--unpatch-bindings");
    EXPECT_EQ(restore.exitCode, 0u) << restore.standardError;
    EXPECT_EQ(readFile(generic()), kGenericHmd);
    // The restore copies from the backup, keeps it, and removes the two lighthouse files the patch
    // created.
    EXPECT_EQ(readFile(backup()), kGenericHmd);
    EXPECT_FALSE(fs::exists(lighthouseBindings()));
    EXPECT_FALSE(fs::exists(lighthouseProfile()));
}

TEST_F(BindingsMode, AMissingGenericFileFailsThePatchBeforeTheControllerFiles) {
    writeVrpath();
    // With no generic file, the run stops before writing either lighthouse file.
    const auto result = run(L"--patch-bindings");
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_NE(result.standardError.find("Quorin[patch]: generic_hmd bindings missing at "), std::string::npos)
        << result.standardError;
    EXPECT_FALSE(fs::exists(lighthouseBindings()));
    EXPECT_FALSE(fs::exists(lighthouseProfile()));
}

TEST_F(BindingsMode, WithoutOpenvrpathsBothDirectionsExitWithOne) {
    // No vrpath is written here. Both directions log the missing file and the failed lookup, exit
    // with 1, and leave the generic file and backup alone.
    writeFile(generic(), kGenericHmd);
    for (const wchar_t* flag : {L"--patch-bindings", L"--unpatch-bindings"}) {
        const auto result = run(flag);
        EXPECT_EQ(result.exitCode, 1u);
        EXPECT_NE(result.standardError.find("Quorin[patch]: openvrpaths.vrpath not found at "), std::string::npos)
            << result.standardError;
        EXPECT_NE(result.standardError.find("[ERROR] Could not resolve SteamVR config dir from openvrpaths.vrpath"),
                  std::string::npos)
            << result.standardError;
    }
    EXPECT_EQ(readFile(generic()), kGenericHmd);
    EXPECT_FALSE(fs::exists(backup()));
}

// A file an earlier version patched, with no backup beside it: the patch backs it up as it is, old
// patch included, and the restore from that backup still ends without a marker.
TEST_F(BindingsMode, AnEarlierVersionsPatchIsGoneAfterTheRestore) {
    writeVrpath();
    // The earlier patch is written with one tab of indent, so its bytes differ from kGenericHmd.
    // The backup compare therefore shows that the patch copied this exact file.
    json earlier = json::parse(kGenericHmd);
    earlier["quorin_patched_v1"] = true;
    writeFile(generic(), earlier.dump(1, '\t'));

    const auto patch = run(L"--patch-bindings");
    EXPECT_EQ(patch.exitCode, 0u) << patch.standardError;
    EXPECT_TRUE(json::parse(readFile(backup())).value("quorin_patched_v1", false));

    const auto restore = run(L"--unpatch-bindings");
    EXPECT_EQ(restore.exitCode, 0u) << restore.standardError;
    EXPECT_NE(restore.standardError.find("[INFO] Quorin[unpatch]: erased Quorin markers + bindings in "),
              std::string::npos)
        << restore.standardError;
    const json restored = json::parse(readFile(generic()));
    EXPECT_FALSE(restored.contains("quorin_patched_v1"));
    EXPECT_FALSE(restored.contains("quorin_patched_v2"));
    // Restoring from a backup that itself carries the v1 marker still yields a file with no
    // markers and no binding sets.
    EXPECT_EQ(restored["bindings"], json::object()) << "the earlier patch's sets are erased with it";
    EXPECT_EQ(restored["controller_type"], "generic_hmd");
    EXPECT_EQ(readFile(backup()), earlier.dump(1, '\t'));
    EXPECT_FALSE(fs::exists(lighthouseBindings()));
    EXPECT_FALSE(fs::exists(lighthouseProfile()));
}

// An empty backup beside SteamVR's file (left by an older tool, say) is no backup: the patch
// replaces it with the original, and a restore from it would leave SteamVR's file empty. Beside a
// patched file the restore erases the additions instead, and keeps the backup.
TEST_F(BindingsMode, AnEmptyBackupIsReplacedByThePatchAndNeverRestored) {
    writeVrpath();
    writeFile(generic(), kGenericHmd);
    // An empty backup is present before the first patch.
    writeFile(backup(), "");
    const auto patch = run(L"--patch-bindings");
    EXPECT_EQ(patch.exitCode, 0u) << patch.standardError;
    EXPECT_EQ(readFile(backup()), kGenericHmd);
    EXPECT_TRUE(carriesCurrentMarker(generic()));

    const std::string patched = readFile(generic());
    // Emptying the backup after patching leaves no original anywhere, since the generic file is
    // already patched.
    writeFile(backup(), "");
    const auto patchAgain = run(L"--patch-bindings");
    // A second patch then fails with 1 rather than back up a patched file as the original, and it
    // touches neither file.
    EXPECT_EQ(patchAgain.exitCode, 1u) << patchAgain.standardError;
    EXPECT_NE(patchAgain.standardError.find("is already patched, so there is no original to back up"),
              std::string::npos)
        << patchAgain.standardError;
    EXPECT_EQ(readFile(generic()), patched);
    EXPECT_EQ(readFile(backup()), "");

    // The restore skips the empty backup and strips the additions from the patched file in place.
    // It exits with 0 and leaves the empty backup as it was.
    const auto restore = run(L"--unpatch-bindings");
    EXPECT_EQ(restore.exitCode, 0u) << restore.standardError;
    EXPECT_NE(restore.standardError.find(" is not a bindings document (empty file) -- not restoring from it"),
              std::string::npos)
        << restore.standardError;
    EXPECT_NE(restore.standardError.find("[INFO] Quorin[unpatch]: erased Quorin markers + bindings in "),
              std::string::npos)
        << restore.standardError;
    const json restored = json::parse(readFile(generic()));
    EXPECT_FALSE(restored.contains("quorin_patched_v2"));
    EXPECT_EQ(restored["bindings"], json::object());
    EXPECT_EQ(restored["controller_type"], "generic_hmd");
    EXPECT_EQ(readFile(backup()), "");
    EXPECT_FALSE(fs::exists(lighthouseBindings()));
    EXPECT_FALSE(fs::exists(lighthouseProfile()));
}

TEST_F(BindingsMode, HostileRuntimePathFilesAreRefusedAndNothingIsPatched) {
    // A relative runtime entry would have named SteamVR files under the working folder.
    const fs::path workingFolder = fs::current_path() / "relative-runtime";
    fs::remove_all(workingFolder);
    const fs::path relativeConfig = workingFolder / "rel" / "resources" / "config";
    fs::create_directories(relativeConfig);
    writeFile(relativeConfig / "vrcompositor_bindings_generic_hmd.json", kGenericHmd);
    // The entry rel would resolve to the folder made just above when the run starts in
    // workingFolder.
    writeVrpath("rel");
    const auto relative = run(L"--patch-bindings", workingFolder);
    EXPECT_EQ(relative.exitCode, 1u) << relative.standardError;
    // A relative entry is dropped as if absent, so the vrpath has no runtime entries and nothing
    // is patched or created.
    EXPECT_NE(relative.standardError.find("Quorin[patch]: openvrpaths.vrpath has no runtime entries"),
              std::string::npos)
        << relative.standardError;
    EXPECT_EQ(readFile(relativeConfig / "vrcompositor_bindings_generic_hmd.json"), kGenericHmd);
    EXPECT_FALSE(fs::exists(relativeConfig / "vrcompositor_bindings_lighthouse_hmd.json"));
    fs::remove_all(workingFolder);

    // Forty megabytes of "[" once took gigabytes to parse.
    writeFile(vrpath, std::string(40000000, '['));
    // Forty million bytes is over the 16 MiB limit the log names, so the file is refused by size
    // and the run exits with 1.
    const auto huge = run(L"--patch-bindings");
    EXPECT_EQ(huge.exitCode, 1u) << huge.standardError;
    EXPECT_NE(huge.standardError.find("Quorin[patch]: failed to parse openvrpaths.vrpath: file is larger than 16 MiB"),
              std::string::npos)
        << huge.standardError;
}

}  // namespace
