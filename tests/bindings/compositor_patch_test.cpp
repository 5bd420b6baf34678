/*
 * Tests how the bindings patcher treats SteamVR's compositor binding files: patching the generic
 * HMD file with a backup, writing and removing the two lighthouse controller-type files, and
 * restoring from the backup or erasing the additions when there is none. A table test runs each of
 * four operations against five file states in a fresh temporary folder and checks the result, the
 * bytes left, the backup and the log lines. The CompositorPatch fixture writes an
 * openvrpaths.vrpath under a LOCALAPPDATA of its own so the top-level patch and unpatch calls
 * resolve the config folder themselves. Other tests cover files held open or blocked by folders,
 * hostile or oversized contents, backups that are not bindings documents, and paths with non-ASCII
 * or unrepresentable characters; after most cases, ConfigFiles::noTemporaries confirms that no
 * ".quorin_tmp" file was left behind.
 */
#include "bindings/bindings_patcher.h"
#include "tests/bindings/patch_test_support.h"
#include "tests/support/durable_file_seams.h"
#include "tests/support/file_holder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorin::bindings;
using namespace quorin::test;

namespace {

// Gives the exact bytes the patcher's own atomic writer produces for a document, so comparisons
// against it check layout as well as content; the EXPECT fails the calling test if the writer
// refuses the document.
std::string serialized(const json& document) {
    TempDir dir;
    EXPECT_TRUE(writeJsonAtomically(dir / "doc.json", document, PatchLogFn{}));
    return readFile(dir / "doc.json");
}

// Blocks a file name with a folder that holds a file, which neither opening nor removing gets past.
void blockWithFolder(const fs::path& path) {
    // create_directories also makes any missing parents, so a path can be blocked before its
    // folder exists.
    fs::create_directories(path);
    writeFile(path / "blocker", "x");
}

// Names every file the patcher touches inside one config folder; the backup sits beside the
// generic file under the same name plus ".quorin_backup".
struct ConfigFiles {
    explicit ConfigFiles(fs::path folder) : dir(std::move(folder)) {}
    fs::path generic() const { return dir / "vrcompositor_bindings_generic_hmd.json"; }
    fs::path backup() const { return dir / "vrcompositor_bindings_generic_hmd.json.quorin_backup"; }
    fs::path lighthouseBindings() const { return dir / "vrcompositor_bindings_lighthouse_hmd.json"; }
    fs::path lighthouseProfile() const { return dir / "lighthouse_hmd_profile.json"; }
    // Looks only at the folder's direct entries: directory_iterator does not descend, so a
    // temporary inside a subfolder would not count.
    bool noTemporaries() const {
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() == ".quorin_tmp") {
                return false;
            }
        }
        return true;
    }
    fs::path dir;
};

// SteamVR's generic file after a patch, kept in the tab layout so that any rewrite shows.
std::string patchedGenericHmd() {
    // The added empty "/actions/other" set is what the Erased outcome requires to survive an
    // erase. Dumping with one tab per level differs from the writer's four-space layout, so a
    // patcher that rewrote an already current file would change its bytes and fail an Unchanged
    // check.
    json document = json::parse(kSteamVrGenericHmd);
    applyDashboardBindings(document);
    document["bindings"]["/actions/other"] = json::object();
    return document.dump(1, '\t');
}

// A file carrying only the v1 marker, in tab layout, with an empty "/actions/other" set that an
// erase must keep.
const std::string kLegacyGenericHmd = "{\n\t\"bindings\": {\n\t\t\"/actions/other\": {},\n\t\t\"/actions/system\": "
                                      "{\"sources\": []}\n\t},\n\t\"quorin_patched_v1\": true\n}\n";

// Absent means no file is written; Unreadable holds text that does not parse; Current carries the
// v2 marker; Legacy carries only the v1 marker; Foreign has no marker at all.
enum class State { Absent, Unreadable, Current, Legacy, Foreign };
enum class Operation { PatchGeneric, WriteControllerFiles, UnpatchGenericWithoutBackup, RemoveControllerFiles };
// What a case expects of each file afterwards: gone, byte for byte as before, patched in place,
// stripped of markers and dashboard sets, or replaced by a freshly built document.
enum class Outcome { Absent, Unchanged, Patched, Erased, Rebuilt };

// Absent and Foreign both fall to the default, SteamVR's stock text; for Absent that text serves
// only as "before" and is never written.
std::string genericContents(State state) {
    switch (state) {
    case State::Unreadable: return "{\"bindings\": {";
    case State::Current: return patchedGenericHmd();
    case State::Legacy: return kLegacyGenericHmd;
    default: return kSteamVrGenericHmd;
    }
}

// Current carries a "user_edit" key so that an Unchanged outcome proves the file was not rebuilt;
// "lighthouse" is not JSON at all, and the default has no marker, which makes it someone else's
// file.
std::string controllerFileContents(State state) {
    switch (state) {
    case State::Unreadable: return "lighthouse";
    case State::Current: return "{\"quorin_patched_v2\": true, \"user_edit\": \"kept\"}";
    case State::Legacy: return "{\"quorin_patched_v1\": true, \"old_layout\": 1}";
    default: return "{\"controller_type\": \"lighthouse_hmd\", \"bindings\": {}}";
    }
}

// Checks one file against the outcome a case expects; `rebuilt` is compared only for
// Outcome::Rebuilt, so callers on the generic file pass an empty json.
void expectOutcome(const fs::path& file, const std::string& before, Outcome outcome, const json& rebuilt) {
    SCOPED_TRACE(utf8(file.filename()));
    if (outcome == Outcome::Absent) {
        EXPECT_FALSE(fs::exists(file));
        return;
    }
    // ASSERT_TRUE returns only from this helper, not the test, so the caller's later checks still
    // run after a missing file.
    ASSERT_TRUE(fs::is_regular_file(file));
    const std::string after = readFile(file);
    // The binding sets that the generic_hmd controller document holds, which a patch must add to
    // the generic file and an erase must remove.
    const json dashboardSets = buildControllerBindingsDoc("generic_hmd")["bindings"];
    switch (outcome) {
    case Outcome::Unchanged:
        EXPECT_EQ(after, before);
        break;
    case Outcome::Rebuilt:
        EXPECT_EQ(after, serialized(rebuilt));
        break;
    case Outcome::Patched: {
        const json document = json::parse(after);
        // Re-serializing the parsed result through the writer must give the same bytes, which
        // shows the file was written in the writer's layout and not left in its original form.
        EXPECT_EQ(after, serialized(document)) << "written in the sorted four-space layout";
        EXPECT_TRUE(hasCurrentMarker(document));
        EXPECT_FALSE(document.contains("quorin_patched_v1"));
        for (const auto& [set, value] : dashboardSets.items()) {
            EXPECT_EQ(document["bindings"][set], value);
        }
        // Every top-level key of the original must survive the patch, except the v1 marker, which
        // a redo replaces.
        const json original = json::parse(before);
        for (const auto& [key, value] : original.items()) {
            EXPECT_TRUE(key == "quorin_patched_v1" || document.contains(key)) << key;
        }
        break;
    }
    // An erase leaves neither marker and none of the dashboard sets, but keeps unrelated sets such
    // as the empty "/actions/other".
    case Outcome::Erased: {
        const json document = json::parse(after);
        EXPECT_FALSE(document.contains("quorin_patched_v2"));
        EXPECT_FALSE(document.contains("quorin_patched_v1"));
        for (const auto& [set, value] : dashboardSets.items()) {
            EXPECT_FALSE(document["bindings"].contains(set)) << set;
        }
        EXPECT_EQ(document["bindings"]["/actions/other"], json::object());
        break;
    }
    default:
        break;
    }
}

// Each row gives an operation, the starting state of the file or files it works on, the expected
// return value, the expected outcome, and whether the backup must afterwards hold the original
// bytes. RemoveControllerFiles returns nothing, so its rows all expect true. A patch backs up only
// a file it actually changes, never one already current or one it cannot read; unpatching without
// a backup leaves a file with no marker alone and still reports success.
TEST(CompositorPatchStates, EachOperationTreatsEachFileStateAsDocumented) {
    struct Case {
        Operation operation;
        State state;
        bool result;
        Outcome outcome;
        bool backupOfOriginal;
    } cases[] = {
        {Operation::PatchGeneric, State::Absent, false, Outcome::Absent, false},
        {Operation::PatchGeneric, State::Unreadable, false, Outcome::Unchanged, false},
        {Operation::PatchGeneric, State::Current, true, Outcome::Unchanged, false},
        {Operation::PatchGeneric, State::Legacy, true, Outcome::Patched, true},
        {Operation::PatchGeneric, State::Foreign, true, Outcome::Patched, true},
        {Operation::WriteControllerFiles, State::Absent, true, Outcome::Rebuilt, false},
        {Operation::WriteControllerFiles, State::Unreadable, false, Outcome::Unchanged, false},
        {Operation::WriteControllerFiles, State::Current, true, Outcome::Unchanged, false},
        {Operation::WriteControllerFiles, State::Legacy, true, Outcome::Rebuilt, false},
        {Operation::WriteControllerFiles, State::Foreign, false, Outcome::Unchanged, false},
        {Operation::UnpatchGenericWithoutBackup, State::Absent, true, Outcome::Absent, false},
        {Operation::UnpatchGenericWithoutBackup, State::Unreadable, false, Outcome::Unchanged, false},
        {Operation::UnpatchGenericWithoutBackup, State::Current, true, Outcome::Erased, false},
        {Operation::UnpatchGenericWithoutBackup, State::Legacy, true, Outcome::Erased, false},
        {Operation::UnpatchGenericWithoutBackup, State::Foreign, true, Outcome::Unchanged, false},
        {Operation::RemoveControllerFiles, State::Absent, true, Outcome::Absent, false},
        {Operation::RemoveControllerFiles, State::Unreadable, true, Outcome::Unchanged, false},
        {Operation::RemoveControllerFiles, State::Current, true, Outcome::Absent, false},
        {Operation::RemoveControllerFiles, State::Legacy, true, Outcome::Absent, false},
        {Operation::RemoveControllerFiles, State::Foreign, true, Outcome::Unchanged, false},
    };
    for (const auto& testCase : cases) {
        // The enums' numeric values identify the failing row in the trace.
        SCOPED_TRACE(::testing::Message() << "operation " << static_cast<int>(testCase.operation) << ", state "
                                          << static_cast<int>(testCase.state));
        TempDir dir;
        const ConfigFiles files(dir.path());
        // The two generic operations work on the generic file; the other two work on both
        // lighthouse files.
        const bool onGeneric = testCase.operation == Operation::PatchGeneric ||
                               testCase.operation == Operation::UnpatchGenericWithoutBackup;
        const std::string before = onGeneric ? genericContents(testCase.state) : controllerFileContents(testCase.state);
        // Both controller files start with the same contents, so one state describes both of them.
        if (testCase.state != State::Absent) {
            if (onGeneric) {
                writeFile(files.generic(), before);
            } else {
                writeFile(files.lighthouseBindings(), before);
                writeFile(files.lighthouseProfile(), before);
            }
        }
        PatchLogRecorder log;
        // Starts true so that the void RemoveControllerFiles operation reads as success against
        // its rows.
        bool result = true;
        switch (testCase.operation) {
        case Operation::PatchGeneric: result = patchGenericHmdBindings(dir.path(), log.callback()); break;
        case Operation::WriteControllerFiles:
            result = writeControllerTypeFiles(dir.path(), "lighthouse_hmd", log.callback());
            break;
        case Operation::UnpatchGenericWithoutBackup: result = unpatchGenericHmdBindings(dir.path(), log.callback()); break;
        case Operation::RemoveControllerFiles: removeControllerTypeFiles(dir.path(), "lighthouse_hmd", log.callback()); break;
        }
        EXPECT_EQ(result, testCase.result);
        if (onGeneric) {
            expectOutcome(files.generic(), before, testCase.outcome, json());
            if (testCase.backupOfOriginal) {
                EXPECT_EQ(readFile(files.backup()), before);
            } else {
                EXPECT_FALSE(fs::exists(files.backup()));
            }
        } else {
            // A rebuilt controller file must match, byte for byte, its builder's document as the
            // writer lays it out.
            expectOutcome(files.lighthouseBindings(), before, testCase.outcome, buildControllerBindingsDoc("lighthouse_hmd"));
            expectOutcome(files.lighthouseProfile(), before, testCase.outcome, buildInputProfileDoc("lighthouse_hmd"));
        }
        EXPECT_TRUE(files.noTemporaries());
        // Every log line carries the prefix of its operation's direction, with
        // WriteControllerFiles counted as patching, and ends in a newline.
        for (const auto& message : log.messages) {
            const bool patching = testCase.operation == Operation::PatchGeneric ||
                                  testCase.operation == Operation::WriteControllerFiles;
            EXPECT_TRUE(message.starts_with(patching ? "Quorin[patch]: " : "Quorin[unpatch]: ")) << message;
            EXPECT_TRUE(message.ends_with("\n")) << message;
        }
    }
}

// A SteamVR installation found through openvrpaths.vrpath under a LOCALAPPDATA of the test's own.
class CompositorPatch : public ::testing::Test {
protected:
    // The runtime folder's name is a parameter so a subclass can use a non-ASCII one. Members are
    // built in declaration order, root first, which localAppData and files both depend on.
    explicit CompositorPatch(const std::wstring& runtimeName = L"SteamVR")
        : localAppData(root.path().wstring()), files(root / runtimeName / "resources" / "config") {
        fs::create_directories(files.dir);
        fs::create_directories(root / "openvr");
        // The runtime path goes into the vrpath file as UTF-8, copied into a std::string because
        // json takes no char8_t string.
        const auto runtime = (root / runtimeName).u8string();
        const json vrpath{{"jsonid", "vrpathreg"}, {"runtime", json::array({std::string(runtime.begin(), runtime.end())})}};
        writeFile(root / "openvr" / "openvrpaths.vrpath", vrpath.dump(1, '\t'));
    }

    // These go through the top-level entry points, which find the config folder through the vrpath
    // file rather than taking it as an argument.
    bool patch() { return patchCompositorBindings(log.callback()); }
    bool unpatch() { return unpatchCompositorBindings(log.callback()); }

    TempDir root;
    ScopedLocalAppData localAppData;
    ConfigFiles files;
    PatchLogRecorder log;
};

// The first patch logs four lines in order: backup, patch, then the two controller files. The
// second finds all three files already done, logs one "already" line for each, and changes no byte
// of any file or of the backup.
TEST_F(CompositorPatch, PatchingTwiceWritesNothingTheSecondTime) {
    writeFile(files.generic(), kSteamVrGenericHmd);
    ASSERT_TRUE(patch());
    EXPECT_EQ(log.messages,
              (std::vector<std::string>{
                  "Quorin[patch]: backed up original to " + utf8(files.backup()) + "\n",
                  "Quorin[patch]: patched " + utf8(files.generic()) + "\n",
                  "Quorin[patch]: wrote " + utf8(files.lighthouseBindings()) + " (dashboard+lasermouse for lighthouse_hmd)\n",
                  "Quorin[patch]: wrote " + utf8(files.lighthouseProfile()) + " (input profile for lighthouse_hmd)\n",
              }));
    const std::string generic = readFile(files.generic());
    const std::string bindings = readFile(files.lighthouseBindings());
    const std::string profile = readFile(files.lighthouseProfile());
    EXPECT_EQ(readFile(files.backup()), kSteamVrGenericHmd);

    log.messages.clear();
    ASSERT_TRUE(patch());
    EXPECT_EQ(log.messages, (std::vector<std::string>{
                                "Quorin[patch]: generic_hmd bindings already patched\n",
                                "Quorin[patch]: " + utf8(files.lighthouseBindings()) + " already current\n",
                                "Quorin[patch]: " + utf8(files.lighthouseProfile()) + " already current\n",
                            }));
    EXPECT_EQ(readFile(files.generic()), generic);
    EXPECT_EQ(readFile(files.lighthouseBindings()), bindings);
    EXPECT_EQ(readFile(files.lighthouseProfile()), profile);
    EXPECT_EQ(readFile(files.backup()), kSteamVrGenericHmd);
    EXPECT_TRUE(files.noTemporaries());
}

// The restore copies the backup's exact bytes back, keeps the backup, and removes both controller
// files, logging one line for each step.
TEST_F(CompositorPatch, RestoringGivesBackTheBackupsExactBytesAndKeepsIt) {
    writeFile(files.generic(), kSteamVrGenericHmd);
    ASSERT_TRUE(patch());
    log.messages.clear();
    ASSERT_TRUE(unpatch());
    EXPECT_EQ(readFile(files.generic()), kSteamVrGenericHmd);
    EXPECT_EQ(readFile(files.backup()), kSteamVrGenericHmd);
    EXPECT_FALSE(fs::exists(files.lighthouseBindings()));
    EXPECT_FALSE(fs::exists(files.lighthouseProfile()));
    EXPECT_EQ(log.messages, (std::vector<std::string>{
                                "Quorin[unpatch]: restored " + utf8(files.generic()) + " from " + utf8(files.backup()) + "\n",
                                "Quorin[unpatch]: removed " + utf8(files.lighthouseBindings()) + "\n",
                                "Quorin[unpatch]: removed " + utf8(files.lighthouseProfile()) + "\n",
                            }));
    EXPECT_TRUE(files.noTemporaries());
}

// An existing backup of an older file is taken as the original: the unmarked newer file is patched
// without a new backup, and the restore brings back the older bytes.
TEST_F(CompositorPatch, AFileSteamVrReplacedIsPatchedAndTheOlderBackupKeptForTheRestore) {
    const std::string olderOriginal = kSteamVr2018GenericHmd;
    writeFile(files.backup(), olderOriginal);
    writeFile(files.generic(), kSteamVrGenericHmd);
    ASSERT_TRUE(patch());
    EXPECT_FALSE(log.loggedStartingWith("Quorin[patch]: backed up original"));
    EXPECT_TRUE(hasCurrentMarker(json::parse(readFile(files.generic()))));
    EXPECT_EQ(readFile(files.backup()), olderOriginal);
    ASSERT_TRUE(unpatch());
    EXPECT_EQ(readFile(files.generic()), olderOriginal);
    EXPECT_EQ(readFile(files.backup()), olderOriginal);
}

// A v1 file is patched again to the current marker, and a backup already present is not
// overwritten with the legacy file.
TEST_F(CompositorPatch, ALegacyPatchIsRedoneAndAnExistingBackupLeftAlone) {
    writeFile(files.backup(), kSteamVrGenericHmd);
    writeFile(files.generic(), kLegacyGenericHmd);
    ASSERT_TRUE(patch());
    const json document = json::parse(readFile(files.generic()));
    EXPECT_TRUE(hasCurrentMarker(document));
    EXPECT_FALSE(document.contains("quorin_patched_v1"));
    EXPECT_EQ(readFile(files.backup()), kSteamVrGenericHmd);
}

// Without a backup the restore rewrites the file in the writer's layout, with keys sorted,
// four-space indents and no final newline, and still removes the controller files.
TEST_F(CompositorPatch, RestoringWithoutBackupRewritesTheFileWithoutTheAdditions) {
    writeFile(files.generic(), kSteamVr2018GenericHmd);
    ASSERT_TRUE(patch());
    fs::remove(files.backup());
    log.messages.clear();
    ASSERT_TRUE(unpatch());
    EXPECT_EQ(readFile(files.generic()), "{\n"
                                         "    \"action_binds\": [],\n"
                                         "    \"bindings\": {},\n"
                                         "    \"controller_type\": \"generic_hmd\",\n"
                                         "    \"filters\": []\n"
                                         "}");
    EXPECT_TRUE(log.logged("Quorin[unpatch]: erased Quorin markers + bindings in " + utf8(files.generic()) + "\n"));
    EXPECT_FALSE(fs::exists(files.lighthouseBindings()));
    EXPECT_FALSE(fs::exists(files.lighthouseProfile()));
}

// With no marker and no backup the unpatch logs a single line and stops there, so even controller
// files it had written stay in place.
TEST_F(CompositorPatch, AnUnmarkedFileWithoutBackupIsLeftAloneWithTheControllerFiles) {
    writeFile(files.generic(), kSteamVrGenericHmd);
    ASSERT_TRUE(writeControllerTypeFiles(files.dir, "lighthouse_hmd", PatchLogFn{}));
    ASSERT_TRUE(unpatch());
    EXPECT_EQ(log.messages, (std::vector<std::string>{"Quorin[unpatch]: " + utf8(files.generic()) +
                                                      " has no Quorin marker -- leaving alone\n"}));
    EXPECT_EQ(readFile(files.generic()), kSteamVrGenericHmd);
    EXPECT_TRUE(fs::exists(files.lighthouseBindings()));
    EXPECT_TRUE(fs::exists(files.lighthouseProfile()));
}

// A lighthouse bindings file without the marker makes the patch report failure, yet the generic
// file and the profile are still patched; the unpatch then leaves that file alone while removing
// the profile and restoring the generic file.
TEST_F(CompositorPatch, AUsersOwnLighthouseBindingsAreLeftAloneBothWays) {
    const std::string usersOwn = "{\"controller_type\": \"lighthouse_hmd\", \"bindings\": {\"/actions/mine\": {}}}";
    writeFile(files.generic(), kSteamVrGenericHmd);
    writeFile(files.lighthouseBindings(), usersOwn);
    EXPECT_FALSE(patch());
    EXPECT_TRUE(log.logged("Quorin[patch]: " + utf8(files.lighthouseBindings()) +
                           " exists and is not ours -- leaving alone\n"));
    EXPECT_TRUE(hasCurrentMarker(json::parse(readFile(files.lighthouseProfile()))));
    EXPECT_TRUE(hasCurrentMarker(json::parse(readFile(files.generic()))));

    log.messages.clear();
    EXPECT_TRUE(unpatch());
    EXPECT_TRUE(log.logged("Quorin[unpatch]: " + utf8(files.lighthouseBindings()) + " is not ours -- leaving alone\n"));
    EXPECT_EQ(readFile(files.lighthouseBindings()), usersOwn);
    EXPECT_FALSE(fs::exists(files.lighthouseProfile()));
    EXPECT_EQ(readFile(files.generic()), kSteamVrGenericHmd);
}

// The backup is written through a temporary named after it, so blocking that temporary makes the
// backup fail; the patch then stops with a single log line, before it touches the generic file.
TEST_F(CompositorPatch, ABackupThatCannotBeTakenStopsThePatch) {
    writeFile(files.generic(), kSteamVrGenericHmd);
    blockWithFolder(fs::path(files.backup()) += ".quorin_tmp");
    EXPECT_FALSE(patchGenericHmdBindings(files.dir, log.callback()));
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_TRUE(log.messages[0].starts_with("Quorin[patch]: backup write failed: ")) << log.messages[0];
    EXPECT_TRUE(log.messages[0].ends_with("\n"));
    EXPECT_EQ(readFile(files.generic()), kSteamVrGenericHmd);
    EXPECT_FALSE(fs::exists(files.backup()));
}

// Blocking the generic file's temporary makes the restore fail before anything else, so the
// patched file, the backup and both controller files all stay as they were.
TEST_F(CompositorPatch, AFailedRestoreLeavesThePatchedFileWhole) {
    writeFile(files.generic(), kSteamVrGenericHmd);
    ASSERT_TRUE(patch());
    const std::string patched = readFile(files.generic());
    blockWithFolder(fs::path(files.generic()) += ".quorin_tmp");
    log.messages.clear();
    EXPECT_FALSE(unpatch());
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_TRUE(log.messages[0].starts_with("Quorin[unpatch]: restore from " + utf8(files.backup()) + " failed: "))
        << log.messages[0];
    EXPECT_EQ(readFile(files.generic()), patched);
    EXPECT_EQ(readFile(files.backup()), kSteamVrGenericHmd);
    EXPECT_TRUE(fs::exists(files.lighthouseBindings()));
    EXPECT_TRUE(fs::exists(files.lighthouseProfile()));
}

// While another handle holds the file, the patch reports it as unparsable and the restore fails on
// its copy; the backup is written during the hold so the restore has something to copy from.
TEST_F(CompositorPatch, AGenericFileHeldOpenElsewhereIsNeitherPatchedNorRestored) {
    writeFile(files.generic(), kSteamVrGenericHmd);
    {
        HeldOpenFile holder(files.generic());
        ASSERT_TRUE(holder.held());
        EXPECT_FALSE(patchGenericHmdBindings(files.dir, log.callback()));
        EXPECT_TRUE(log.loggedStartingWith("Quorin[patch]: failed to parse " + utf8(files.generic()) + ": "));

        writeFile(files.backup(), kSteamVr2018GenericHmd);
        log.messages.clear();
        EXPECT_FALSE(unpatchGenericHmdBindings(files.dir, log.callback()));
        EXPECT_TRUE(log.loggedStartingWith("Quorin[unpatch]: restore from " + utf8(files.backup()) + " failed: "));
    }
    EXPECT_EQ(readFile(files.generic()), kSteamVrGenericHmd);
    EXPECT_EQ(readFile(files.backup()), kSteamVr2018GenericHmd);
    EXPECT_TRUE(files.noTemporaries());
}

// SteamVR reads its bindings while it runs, holding the file without delete sharing; the patch and
// the restore wait that out, and report a hold that lasts as they always did.
TEST_F(CompositorPatch, AGenericFileSteamVrHoldsForAMomentIsPatchedAndRestoredOnceLetGo) {
    // Runs four combinations: patch or restore, with the holder either let go at the first refusal
    // or kept to the end. RecordedRetryPauses is handed the holder only in the let-go case, and it
    // records each pause the retry loop takes: a single 100 when let go, and 100, 200, 300, 400
    // before giving up when held.
    for (const bool restoring : {false, true}) {
        for (const bool letGo : {true, false}) {
            SCOPED_TRACE(std::string(restoring ? "restore" : "patch") +
                         (letGo ? ", let go at the first refusal" : ", held to the end"));
            const std::string before = restoring ? patchedGenericHmd() : kSteamVrGenericHmd;
            writeFile(files.generic(), before);
            // The patch case starts without a backup so that one is taken, and the restore case
            // gets the 2018 backup so that a successful restore is told apart from the file it
            // started with.
            fs::remove(files.backup());
            if (restoring) {
                writeFile(files.backup(), kSteamVr2018GenericHmd);
            }
            log.messages.clear();
            FileHeldByAnotherProcess holder(files.generic());
            ASSERT_TRUE(holder.held()) << holder.failure();
            bool done = false;
            std::vector<unsigned long> pauses;
            {
                RecordedRetryPauses recorded(letGo ? &holder : nullptr);
                done = restoring ? unpatchGenericHmdBindings(files.dir, log.callback())
                                 : patchGenericHmdBindings(files.dir, log.callback());
                pauses = recorded.pauses();
            }
            // In the held case the file stays held for the whole call and is let go only here,
            // after the results are taken.
            holder.release();
            EXPECT_EQ(done, letGo);
            if (letGo) {
                EXPECT_EQ(pauses, std::vector<unsigned long>{100});
                if (restoring) {
                    EXPECT_EQ(readFile(files.generic()), kSteamVr2018GenericHmd);
                    EXPECT_TRUE(log.logged("Quorin[unpatch]: restored " + utf8(files.generic()) + " from " +
                                           utf8(files.backup()) + "\n"));
                } else {
                    EXPECT_TRUE(hasCurrentMarker(json::parse(readFile(files.generic()))));
                    EXPECT_TRUE(log.logged("Quorin[patch]: patched " + utf8(files.generic()) + "\n"));
                }
            } else {
                // When held to the end, a patch reports that the rename onto the target failed and
                // a restore reports that the restore failed, and in both cases the file keeps the
                // bytes it had before.
                EXPECT_EQ(pauses, (std::vector<unsigned long>{100, 200, 300, 400}));
                EXPECT_EQ(readFile(files.generic()), before);
                EXPECT_TRUE(log.loggedStartingWith(
                    restoring ? "Quorin[unpatch]: restore from " + utf8(files.backup()) + " failed: "
                              : "Quorin[patch]: rename to " + utf8(files.generic()) + " failed: "))
                    << log.messages.back();
            }
            EXPECT_TRUE(files.noTemporaries());
        }
    }
}

// Generic files that cannot be patched are left as they were and never end the process.
TEST(HostileGenericHmdFiles, AreRefusedWithoutTouchingTheFile) {
    // expectedDetail is only the start of the error text. A parse that gives a non-object top
    // level fails with type_error.305, and the nesting limit is 512 levels.
    struct Case {
        const char* name;
        std::string contents;
        std::string expectedDetail;  // what follows "failed to parse <target>: "
    } cases[] = {
        {"malformed", "{\"bindings\": {\"/actions/lasermouse\": ", "[json.exception.parse_error.101]"},
        {"empty", "", "[json.exception.parse_error.101]"},
        {"invalid UTF-8", "{\"name\": \"\xC3\x28\"}", "[json.exception.parse_error.101]"},
        {"an array", "[{\"bindings\": {}}]", "[json.exception.type_error.305]"},
        {"a string", "\"bindings\"", "[json.exception.type_error.305]"},
        {"a number", "12", "[json.exception.type_error.305]"},
        {"a boolean", "true", "[json.exception.type_error.305]"},
        {"nested a hundred thousand levels",
         "{\"bindings\": " + std::string(100000, '[') + std::string(100000, ']') + "}", "JSON nested deeper than 512 levels"},
        {"fifteen MiB of \"[\"", std::string(15 << 20, '['), "JSON nested deeper than 512 levels"},
        {"larger than 16 MiB", "{\"bindings\": {}}" + std::string((16 << 20) - 15, ' '), "file is larger than 16 MiB"},
    };
    // The oversized case is 16 characters of JSON plus (16 MiB minus 15) spaces, which comes to
    // exactly 16 MiB plus one byte, the first size over the limit. The fifteen-MiB run of brackets
    // fails on depth, not on size.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TempDir dir;
        const ConfigFiles files(dir.path());
        writeFile(files.generic(), testCase.contents);
        PatchLogRecorder log;
        EXPECT_FALSE(patchGenericHmdBindings(dir.path(), log.callback()));
        EXPECT_TRUE(log.loggedStartingWith("Quorin[patch]: failed to parse " + utf8(files.generic()) + ": " +
                                           testCase.expectedDetail))
            << (log.messages.empty() ? "" : log.messages.back());
        // A file that is refused keeps its bytes and gets neither a backup nor a leftover
        // temporary.
        EXPECT_EQ(readFile(files.generic()), testCase.contents);
        EXPECT_FALSE(fs::exists(files.backup())) << "a file that cannot be patched leaves no backup";
        EXPECT_TRUE(files.noTemporaries());
    }
}

// A second document after the first is ignored and dropped from the patched file, while an 8 MiB
// string value is kept whole; the backup holds the original bytes, trailing text included.
TEST(HostileGenericHmdFiles, TextAfterTheDocumentAndAHugeValueStillPatch) {
    const std::string huge(8 * 1024 * 1024, 'h');
    const std::string cases[] = {
        kSteamVrGenericHmd + "\n{\"second\": true} garbage",
        "{\"bindings\": {}, \"huge\": \"" + huge + "\"}",
    };
    for (const auto& contents : cases) {
        TempDir dir;
        const ConfigFiles files(dir.path());
        writeFile(files.generic(), contents);
        ASSERT_TRUE(patchGenericHmdBindings(dir.path(), PatchLogFn{}));
        const json document = json::parse(readFile(files.generic()));
        EXPECT_TRUE(hasCurrentMarker(document));
        EXPECT_FALSE(document.contains("second"));
        EXPECT_EQ(document.value("huge", huge), huge);
        EXPECT_EQ(readFile(files.backup()), contents);
    }
}

// A folder standing in for a file: at the generic file's place it reads as a parse failure; at the
// lighthouse bindings' place it is not ours and is left alone, yet the profile is still written
// and later removed while the folder stays; at the backup's place the backup write fails and the
// still unpatched generic file keeps its bytes.
TEST(HostileGenericHmdFiles, FoldersWhereFilesShouldBeAreLeftAlone) {
    TempDir dir;
    const ConfigFiles files(dir.path());
    blockWithFolder(files.generic());
    PatchLogRecorder log;
    EXPECT_FALSE(patchGenericHmdBindings(dir.path(), log.callback()));
    EXPECT_TRUE(log.loggedStartingWith("Quorin[patch]: failed to parse " + utf8(files.generic()) + ": "));

    fs::remove_all(files.generic());
    writeFile(files.generic(), kSteamVrGenericHmd);
    blockWithFolder(files.lighthouseBindings());
    log.messages.clear();
    EXPECT_FALSE(writeControllerTypeFiles(dir.path(), "lighthouse_hmd", log.callback()));
    EXPECT_TRUE(log.logged("Quorin[patch]: " + utf8(files.lighthouseBindings()) + " exists and is not ours -- leaving alone\n"));
    EXPECT_TRUE(hasCurrentMarker(json::parse(readFile(files.lighthouseProfile()))));

    log.messages.clear();
    removeControllerTypeFiles(dir.path(), "lighthouse_hmd", log.callback());
    EXPECT_TRUE(fs::is_regular_file(files.lighthouseBindings() / "blocker"));
    EXPECT_FALSE(fs::exists(files.lighthouseProfile()));

    blockWithFolder(files.backup());
    log.messages.clear();
    EXPECT_FALSE(patchGenericHmdBindings(dir.path(), log.callback()));
    EXPECT_TRUE(log.loggedStartingWith("Quorin[patch]: backup write failed: "));
    EXPECT_EQ(readFile(files.generic()), kSteamVrGenericHmd);
}

// Reserves the whole length up front so that a million appends do not reallocate.
std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// Compact JSON of about 6.5 MB that the four-space layout spreads over about 17 MB: a million
// zeros take 2 bytes each here and 11 there.
std::string compactGenericHmd(bool patched) {
    // The array holds 1,170,001 zeros and the notes 4,160,000 bytes, about 6.5 MB in all.
    // Indented, the zeros take about 12.9 MB, and with the notes that comes to about 17.0 MB,
    // above 16 MiB (16,777,216 bytes).
    return "{\"bindings\":{},\"counts\":[0" + repeated(",0", 1170000) + "],\"notes\":\"" + std::string(4160000, 'n') +
           (patched ? "\",\"quorin_patched_v2\":true}" : "\"}");
}

// A file the patcher wrote must read back on every later run, the restore included: a result past
// the read limit is refused before any file is touched, the backup included.
TEST(ResultsTooLargeToReadBack, AreRefusedAndLeaveEveryFileAsItWas) {
    // In the second case the 200,001 zeros sit inside 400 nested arrays, under the 512-level
    // limit; at 4 spaces per level each zero's line is about 1,607 bytes, some 321 MB once
    // written. The third case is a marked file whose erase would be too large to write.
    const struct {
        const char* name;
        std::string contents;
        bool restore;
    } cases[] = {
        {"a patch of compact JSON", compactGenericHmd(false), false},
        {"a patch indented into hundreds of MB",
         "{\"bindings\": {}, \"x\": " + std::string(400, '[') + "0" + repeated(",0", 200000) + std::string(400, ']') + "}",
         false},
        {"a restore without backup of compact JSON", compactGenericHmd(true), true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TempDir dir;
        const ConfigFiles files(dir.path());
        writeFile(files.generic(), testCase.contents);
        // The controller files are written first so the test can show that a refused result leaves
        // them in place too.
        ASSERT_TRUE(writeControllerTypeFiles(dir.path(), "lighthouse_hmd", PatchLogFn{}));
        PatchLogRecorder log;
        const bool result = testCase.restore ? unpatchGenericHmdBindings(dir.path(), log.callback())
                                             : patchGenericHmdBindings(dir.path(), log.callback());
        EXPECT_FALSE(result);
        // The patch and the restore without a backup both expect this same single line, with the
        // patch prefix.
        EXPECT_EQ(log.messages, (std::vector<std::string>{
                                    "Quorin[patch]: " + utf8(files.generic()) +
                                        " would be larger than 16 MiB once written, too large to read back -- not "
                                        "writing it\n",
                                }));
        EXPECT_TRUE(readFile(files.generic()) == testCase.contents);
        EXPECT_FALSE(fs::exists(files.backup()));
        EXPECT_TRUE(fs::exists(files.lighthouseBindings()));
        EXPECT_TRUE(fs::exists(files.lighthouseProfile()));
        EXPECT_TRUE(files.noTemporaries());
    }
}

// The limits of reading and writing are one: a patch of exactly 16 MiB is written and reads back,
// one byte more is refused.
TEST(ResultsTooLargeToReadBack, TheLargestPatchThatReadsBackIsWritten) {
    const auto genericWithNotes = [](std::size_t length) {
        return "{\"bindings\": {}, \"notes\": \"" + std::string(length, 'n') + "\"}";
    };
    json emptyNotes = json::parse(genericWithNotes(0));
    applyDashboardBindings(emptyNotes);
    // Each 'n' adds exactly one byte when serialized, so notes of fittingNotes bytes make the
    // patched file exactly 16 MiB, and one more byte puts it over.
    const std::size_t fittingNotes = (std::size_t{16} << 20) - serialized(emptyNotes).size();
    for (const std::size_t notes : {fittingNotes, fittingNotes + 1}) {
        SCOPED_TRACE(notes - fittingNotes);
        TempDir dir;
        const ConfigFiles files(dir.path());
        writeFile(files.generic(), genericWithNotes(notes));
        const bool fits = notes == fittingNotes;
        EXPECT_EQ(patchGenericHmdBindings(dir.path(), PatchLogFn{}), fits);
        if (fits) {
            EXPECT_EQ(fs::file_size(files.generic()), std::uintmax_t{16} << 20);
            PatchLogRecorder log;
            // Patching again must read the 16 MiB file back and find it already patched.
            EXPECT_TRUE(patchGenericHmdBindings(dir.path(), log.callback()));
            EXPECT_EQ(log.messages, (std::vector<std::string>{"Quorin[patch]: generic_hmd bindings already patched\n"}));
        } else {
            EXPECT_EQ(readFile(files.generic()), genericWithNotes(notes));
            EXPECT_FALSE(fs::exists(files.backup()));
        }
    }
}

// A restore that reports success leaves SteamVR's file without a marker, whatever the backup holds:
// a backup taken from a file that an earlier version had patched keeps that patch, and the restore
// takes it out as it does without a backup, keeping the backup as it is.
TEST(RestoringFromTheBackup, EndsWithoutAMarkerOrReportsFailure) {
    // BackupsBytes expects the generic file to end up as the backup's exact bytes; Erased expects
    // the markers and dashboard sets gone, as expectOutcome checks.
    enum class After { BackupsBytes, Erased };
    const struct {
        const char* name;
        std::string generic;
        std::optional<std::string> backup;  // nullopt: the patch takes it
        bool result;
        After after;
    } cases[] = {
        {"a v1-only file without backup, patched", kLegacyGenericHmd, std::nullopt, true, After::Erased},
        {"a v1 file beside the original, patched", kLegacyGenericHmd, kSteamVrGenericHmd, true, After::BackupsBytes},
        {"a v2 file beside the original", patchedGenericHmd(), kSteamVrGenericHmd, true, After::BackupsBytes},
        {"a backup holding the current patch", patchedGenericHmd(), patchedGenericHmd(), true, After::Erased},
        {"a marked backup too large to write once erased", patchedGenericHmd(), compactGenericHmd(true), false,
         After::BackupsBytes},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TempDir dir;
        const ConfigFiles files(dir.path());
        writeFile(files.generic(), testCase.generic);
        if (testCase.backup) {
            writeFile(files.backup(), *testCase.backup);
        }
        // Every case patches first; with no backup given, the patch takes one from the file as it
        // stands, a marked file included, which the next check confirms.
        ASSERT_TRUE(patchGenericHmdBindings(dir.path(), PatchLogFn{}));
        ASSERT_TRUE(writeControllerTypeFiles(dir.path(), "lighthouse_hmd", PatchLogFn{}));
        const std::string backup = readFile(files.backup());
        EXPECT_EQ(backup, testCase.backup.value_or(testCase.generic));

        PatchLogRecorder log;
        EXPECT_EQ(unpatchGenericHmdBindings(dir.path(), log.callback()), testCase.result);
        const std::string restored =
            "Quorin[unpatch]: restored " + utf8(files.generic()) + " from " + utf8(files.backup()) + "\n";
        const std::string erasing = "Quorin[unpatch]: backup " + utf8(files.backup()) +
                                    " carries a Quorin marker -- erasing the additions from " + utf8(files.generic()) +
                                    "\n";
        const std::vector<std::string> removed = {
            "Quorin[unpatch]: removed " + utf8(files.lighthouseBindings()) + "\n",
            "Quorin[unpatch]: removed " + utf8(files.lighthouseProfile()) + "\n",
        };
        // Every restore starts by copying the backup. A marked backup then has its additions
        // erased, and when the erased result would be too large the restore stops there, reports
        // failure, and leaves the controller files.
        std::vector<std::string> expected = {restored};
        if (!testCase.result) {
            expected.push_back(erasing);
            expected.push_back("Quorin[patch]: " + utf8(files.generic()) +
                               " would be larger than 16 MiB once written, too large to read back -- not writing it\n");
        } else {
            if (testCase.after == After::Erased) {
                expected.push_back(erasing);
                expected.push_back("Quorin[unpatch]: erased Quorin markers + bindings in " + utf8(files.generic()) + "\n");
            }
            expected.insert(expected.end(), removed.begin(), removed.end());
        }
        EXPECT_EQ(log.messages, expected);

        // In the failing case the generic file keeps the marked backup's bytes, since the erase
        // was refused after the copy.
        if (testCase.after == After::BackupsBytes) {
            EXPECT_TRUE(readFile(files.generic()) == backup) << "the backup's bytes, exactly";
        } else {
            expectOutcome(files.generic(), backup, Outcome::Erased, json());
        }
        EXPECT_TRUE(readFile(files.backup()) == backup) << "the backup stays as it is";
        EXPECT_EQ(fs::exists(files.lighthouseBindings()), !testCase.result);
        EXPECT_EQ(fs::exists(files.lighthouseProfile()), !testCase.result);
        EXPECT_TRUE(files.noTemporaries());
    }
}

// Backups that are not bindings documents, each with the reason a restore gives for not using it
// (for a parse error, its start).
const struct {
    const char* name;
    std::string contents;
    std::string whyNotBindings;
} kNotBindingsBackups[] = {
    {"empty", "", "empty file"},
    {"cut short", kSteamVrGenericHmd.substr(0, 40), "[json.exception.parse_error.101] "},
    {"not JSON", "not json", "[json.exception.parse_error.101] "},
    {"an array", "[{\"bindings\": {}}]", "a JSON array, not an object"},
    {"null", "null", "a JSON null, not an object"},
};

// A backup that is not a bindings document holds no original: it is replaced by a fresh copy
// while SteamVR's file is unpatched, and never restored.
TEST(BackupsThatAreNotBindingsDocuments, AreReplacedBeforePatchingAnUnpatchedFile) {
    // Beside an unpatched file the bad backup is replaced by a copy of that file, which is then
    // patched, giving three log lines in order.
    for (const auto& backupCase : kNotBindingsBackups) {
        SCOPED_TRACE(backupCase.name);
        TempDir dir;
        const ConfigFiles files(dir.path());
        writeFile(files.generic(), kSteamVrGenericHmd);
        writeFile(files.backup(), backupCase.contents);
        PatchLogRecorder log;
        EXPECT_TRUE(patchGenericHmdBindings(dir.path(), log.callback()));
        EXPECT_EQ(log.messages, (std::vector<std::string>{
                                    "Quorin[patch]: backup " + utf8(files.backup()) +
                                        " is not a bindings document -- replacing it with a copy of " +
                                        utf8(files.generic()) + "\n",
                                    "Quorin[patch]: backed up original to " + utf8(files.backup()) + "\n",
                                    "Quorin[patch]: patched " + utf8(files.generic()) + "\n",
                                }));
        EXPECT_EQ(readFile(files.backup()), kSteamVrGenericHmd);
        EXPECT_TRUE(hasCurrentMarker(json::parse(readFile(files.generic()))));
        EXPECT_TRUE(files.noTemporaries());
    }
}

// Beside a patched file the patch has no original to back up and leaves both files alone; the
// restore still takes the additions out, as without a backup, and keeps the backup as it is.
TEST(BackupsThatAreNotBindingsDocuments, BesideAPatchedFileTheRestoreErasesTheAdditions) {
    // Runs each bad backup against both a current and a legacy patched file. The patch refuses and
    // changes neither file; the restore gives the reason it does not use the backup, then erases
    // the additions and removes the controller files, leaving the backup's bytes as they were.
    for (const auto& backupCase : kNotBindingsBackups) {
        for (const std::string& patched : {patchedGenericHmd(), kLegacyGenericHmd}) {
            SCOPED_TRACE(::testing::Message() << backupCase.name << ", " << (patched == kLegacyGenericHmd ? "legacy" : "current"));
            TempDir dir;
            const ConfigFiles files(dir.path());
            writeFile(files.generic(), patched);
            writeFile(files.backup(), backupCase.contents);
            ASSERT_TRUE(writeControllerTypeFiles(dir.path(), "lighthouse_hmd", PatchLogFn{}));
            PatchLogRecorder log;
            EXPECT_FALSE(patchGenericHmdBindings(dir.path(), log.callback()));
            EXPECT_EQ(log.messages, (std::vector<std::string>{
                                        "Quorin[patch]: backup " + utf8(files.backup()) +
                                            " is not a bindings document and " + utf8(files.generic()) +
                                            " is already patched, so there is no original to back up -- leaving "
                                            "both alone\n",
                                    }));
            EXPECT_EQ(readFile(files.generic()), patched);

            log.messages.clear();
            EXPECT_TRUE(unpatchGenericHmdBindings(dir.path(), log.callback()));
            ASSERT_EQ(log.messages.size(), 4u);
            const std::string notUsed = "Quorin[unpatch]: backup " + utf8(files.backup()) +
                                        " is not a bindings document (" + backupCase.whyNotBindings;
            EXPECT_TRUE(log.messages[0].starts_with(notUsed)) << log.messages[0];
            EXPECT_TRUE(log.messages[0].ends_with(") -- not restoring from it\n")) << log.messages[0];
            EXPECT_EQ(std::vector<std::string>(log.messages.begin() + 1, log.messages.end()),
                      (std::vector<std::string>{
                          "Quorin[unpatch]: erased Quorin markers + bindings in " + utf8(files.generic()) + "\n",
                          "Quorin[unpatch]: removed " + utf8(files.lighthouseBindings()) + "\n",
                          "Quorin[unpatch]: removed " + utf8(files.lighthouseProfile()) + "\n",
                      }));
            expectOutcome(files.generic(), patched, Outcome::Erased, json());
            EXPECT_EQ(readFile(files.backup()), backupCase.contents);
            EXPECT_FALSE(fs::exists(files.lighthouseBindings()));
            EXPECT_FALSE(fs::exists(files.lighthouseProfile()));
            EXPECT_TRUE(files.noTemporaries());

            // The file the restore left is the nearest to an original there is, and patching again backs it up.
            const std::string restored = readFile(files.generic());
            // The bad backup is still there, so this patch replaces it with the restored file, as
            // in the test above.
            EXPECT_TRUE(patchGenericHmdBindings(dir.path(), PatchLogFn{}));
            EXPECT_EQ(readFile(files.backup()), restored);
        }
    }
}

// A folder in the backup's place counts as no backup: the restore erases the additions and leaves
// the folder with its file.
TEST(BackupsThatAreNotBindingsDocuments, AFolderInTheBackupsPlaceIsNoBackupForTheRestoreEither) {
    TempDir dir;
    const ConfigFiles files(dir.path());
    writeFile(files.generic(), patchedGenericHmd());
    blockWithFolder(files.backup());
    PatchLogRecorder log;
    EXPECT_TRUE(unpatchGenericHmdBindings(dir.path(), log.callback()));
    EXPECT_TRUE(log.logged("Quorin[unpatch]: erased Quorin markers + bindings in " + utf8(files.generic()) + "\n"));
    expectOutcome(files.generic(), patchedGenericHmd(), Outcome::Erased, json());
    EXPECT_TRUE(fs::is_regular_file(files.backup() / "blocker"));
}

// A backup held open by another program may be good: it is never replaced, and a restore from it
// fails on the copy.
TEST(BackupsThatAreNotBindingsDocuments, AnUnreadableBackupIsKept) {
    // A held backup cannot be read, and it is not treated as a bad one: the patch logs no backup
    // line and goes ahead, and the restore fails when it copies, leaving the backup's bytes
    // intact.
    TempDir dir;
    const ConfigFiles files(dir.path());
    writeFile(files.generic(), kSteamVrGenericHmd);
    writeFile(files.backup(), kSteamVr2018GenericHmd);
    PatchLogRecorder log;
    {
        HeldOpenFile holder(files.backup());
        ASSERT_TRUE(holder.held());
        EXPECT_TRUE(patchGenericHmdBindings(dir.path(), log.callback()));
        EXPECT_FALSE(log.loggedStartingWith("Quorin[patch]: backup "));
        log.messages.clear();
        EXPECT_FALSE(unpatchGenericHmdBindings(dir.path(), log.callback()));
        EXPECT_TRUE(log.loggedStartingWith("Quorin[unpatch]: restore from " + utf8(files.backup()) + " failed: "));
    }
    EXPECT_EQ(readFile(files.backup()), kSteamVr2018GenericHmd);
    EXPECT_TRUE(hasCurrentMarker(json::parse(readFile(files.generic()))));
}

// Reruns the fixture with a runtime folder whose name has non-ASCII characters.
class NonAsciiSteamVrFolder : public CompositorPatch {
protected:
    NonAsciiSteamVrFolder() : CompositorPatch(L"Steam VR \u00e9\u96ea") {}
};

TEST_F(NonAsciiSteamVrFolder, PatchesAndRestoresWithUtf8Messages) {
    writeFile(files.generic(), kSteamVrGenericHmd);
    ASSERT_TRUE(patch());
    EXPECT_TRUE(log.logged("Quorin[patch]: patched " + utf8(files.generic()) + "\n"));
    // The log lines' paths must hold the UTF-8 form of the non-ASCII folder name.
    EXPECT_NE(utf8(files.generic()).find("Steam VR \xC3\xA9\xE9\x9B\xAA"), std::string::npos);
    ASSERT_TRUE(unpatch());
    EXPECT_EQ(readFile(files.generic()), kSteamVrGenericHmd);
}

// A lone UTF-16 surrogate has no UTF-8 form; it shows as U+FFFD and the operations run to their end.
TEST(UnrepresentablePaths, StillGiveMessagesAndDoNotEndTheOperations) {
    TempDir dir;
    std::wstring name = L"bad";
    // 0xD800 on its own is an unpaired high surrogate; the folder is never created, so every
    // operation finds nothing at that path.
    name += static_cast<wchar_t>(0xD800);
    name += L"name";
    const fs::path configDir = dir.path() / name;
    // Windows separators; the surrogate appears as EF BF BD, the UTF-8 form of U+FFFD.
    const std::string shown = utf8(dir.path()) + "\\bad\xEF\xBF\xBDname\\";
    PatchLogRecorder log;
    EXPECT_FALSE(patchGenericHmdBindings(configDir, log.callback()));
    EXPECT_FALSE(writeControllerTypeFiles(configDir, "lighthouse_hmd", log.callback()));
    EXPECT_TRUE(unpatchGenericHmdBindings(configDir, log.callback()));
    // One line each from the patch and the unpatch and two from the controller writes: both
    // temporaries fail to be written in the missing folder, and the unpatch still reports success.
    ASSERT_EQ(log.messages.size(), 4u);
    EXPECT_EQ(log.messages[0], "Quorin[patch]: generic_hmd bindings missing at " + shown +
                                   "vrcompositor_bindings_generic_hmd.json\n");
    EXPECT_TRUE(log.messages[1].starts_with("Quorin[patch]: tmp write failed for " + shown +
                                            "vrcompositor_bindings_lighthouse_hmd.json: "));
    EXPECT_TRUE(log.messages[2].starts_with("Quorin[patch]: tmp write failed for " + shown + "lighthouse_hmd_profile.json: "));
    EXPECT_EQ(log.messages[3], "Quorin[unpatch]: target missing at " + shown +
                                   "vrcompositor_bindings_generic_hmd.json (nothing to do)\n");
}

// With no generic file the patch reports failure yet writes both controller files; the unpatch
// then logs only the missing target and reports success.
TEST_F(CompositorPatch, TheFullPatchWritesTheControllerFilesEvenWithoutAGenericFile) {
    EXPECT_FALSE(patch());
    EXPECT_TRUE(log.logged("Quorin[patch]: generic_hmd bindings missing at " + utf8(files.generic()) + "\n"));
    EXPECT_TRUE(fs::exists(files.lighthouseBindings()));
    EXPECT_TRUE(fs::exists(files.lighthouseProfile()));

    log.messages.clear();
    EXPECT_TRUE(unpatch());
    EXPECT_EQ(log.messages, (std::vector<std::string>{"Quorin[unpatch]: target missing at " + utf8(files.generic()) +
                                                      " (nothing to do)\n"}));
}

// A missing config folder is a failure for the patch but nothing to do for the restore; each logs
// the same one line under its own prefix.
TEST_F(CompositorPatch, AMissingConfigFolderFailsThePatchButNotTheRestore) {
    fs::remove_all(files.dir);
    EXPECT_FALSE(patch());
    EXPECT_EQ(log.messages, (std::vector<std::string>{"Quorin[patch]: SteamVR config dir missing at " +
                                                      utf8(files.dir) + "\n"}));
    log.messages.clear();
    EXPECT_TRUE(unpatch());
    EXPECT_EQ(log.messages, (std::vector<std::string>{"Quorin[unpatch]: SteamVR config dir missing at " +
                                                      utf8(files.dir) + "\n"}));
}

// LOCALAPPDATA points at an empty folder, so no vrpath file is found. The log is cleared after the
// patch, so both lines checked come from the unpatch: the lookup's own line carries the patch
// prefix, followed by the unpatch's line.
TEST(CompositorPatchWithoutSteamVr, AnUnresolvableFolderFailsThePatchButNotTheRestore) {
    TempDir dir;
    ScopedLocalAppData localAppData(dir.path().wstring());
    PatchLogRecorder log;
    EXPECT_FALSE(patchCompositorBindings(log.callback()));
    log.messages.clear();
    EXPECT_TRUE(unpatchCompositorBindings(log.callback()));
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_TRUE(log.messages[0].starts_with("Quorin[patch]: openvrpaths.vrpath not found at "));
    EXPECT_EQ(log.messages[1], "Quorin[unpatch]: could not resolve SteamVR config dir -- nothing to do\n");
}

}  // namespace
