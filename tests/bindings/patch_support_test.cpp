/*
 * Tests the helpers the patcher uses: formatAndLog, resolveSteamVrConfigDir, writeJsonAtomically,
 * readJsonFile and the two marker checks. Each test works in its own TempDir. Where the SteamVR
 * path is involved, ScopedLocalAppData points LOCALAPPDATA at that folder, so
 * resolveSteamVrConfigDir reads openvr/openvrpaths.vrpath from there. PatchLogRecorder collects
 * every log message; messages are matched by exact text or by prefix, and failure messages must
 * end with a newline. Windows calls such as SetFileAttributesW, and a handle held open without
 * sharing, produce the failure cases of the atomic write.
 */
#include "bindings/bindings_patcher.h"
#include "bindings/patch_support.h"
#include "tests/bindings/patch_test_support.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorin::bindings;
using namespace quorin::test;

namespace {

TEST(FormatAndLog, CutsLongMessagesTo1023BytesAndLosesTheNewline) {
    PatchLogRecorder log;
    // The prefix "Quorin[patch]: " is 15 bytes, so 2000 x's plus the newline overrun the limit.
    // The message is cut to 15 + 1008 = 1023 bytes, and the newline is lost with the cut.
    const std::string longText(2000, 'x');
    formatAndLog(log.callback(), "Quorin[patch]: %s\n", longText.c_str());
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].size(), 1023u);
    EXPECT_EQ(log.messages[0], "Quorin[patch]: " + std::string(1023 - 15, 'x'));
}

TEST(FormatAndLog, AnEmptyCallbackChangesNothing) {
    // With an empty callback, formatAndLog must not call it. The functions below must still return
    // their failure values: an empty path because the folder has no openvrpaths.vrpath, and false
    // because the parent folder does not exist.
    formatAndLog(PatchLogFn{}, "Quorin[patch]: %s\n", "nothing");
    TempDir dir;
    ScopedLocalAppData localAppData(dir.path().wstring());
    EXPECT_TRUE(resolveSteamVrConfigDir(PatchLogFn{}).empty());
    EXPECT_FALSE(writeJsonAtomically(dir / "missing" / "x.json", json::object(), PatchLogFn{}));
}

// Each case writes openvrpaths.vrpath (or not) under a LOCALAPPDATA of its own.
struct VrPathCase {
    // Shown by SCOPED_TRACE so that a failure names its case.
    const char* name;
    std::optional<std::string> contents;  // nullopt: no file
    std::optional<std::string> expectedRuntimeUtf8;  // the resolved runtime folder, or nullopt: empty result
    std::string expectedMessagePrefix;    // empty: no message at all
};

// The accepted cases cover escapes, forward slashes, the first of several entries, trailing text,
// leading whitespace, a byte-order mark, non-ASCII text and a file at exactly the size limit. The
// JSON text in the size cases is 23 bytes. (16 << 20) - 23 spaces therefore make exactly
// 16,777,216 bytes, which is accepted; one byte less of padding is removed in the later case,
// making it one byte over and rejected.
TEST(ResolveSteamVrConfigDir, ReadsTheFirstRuntimeEntryAndRejectsEverythingElse) {
    // The same message covers a missing, empty or non-array "runtime" and a document that is not
    // an object. It also covers a first entry that is empty, relative, drive-relative or
    // root-relative, even when a later entry would be valid.
    const std::string noEntries = "Quorin[patch]: openvrpaths.vrpath has no runtime entries\n";
    // After this prefix comes either the JSON library's exception text or the resolver's own
    // reason, such as the NUL, depth and size checks below.
    const std::string parseFailed = "Quorin[patch]: failed to parse openvrpaths.vrpath: ";
    const VrPathCase cases[] = {
        {"escaped backslashes and other keys",
         "{\n\t\"config\" : [\"c:\\\\steam\\\\config\"],\n\t\"external_drivers\" : null,\n\t\"jsonid\" : \"vrpathreg\","
         "\n\t\"runtime\" : [\"C:\\\\Program Files (x86)\\\\Steam\\\\steamapps\\\\common\\\\SteamVR\"],\n\t\"version\" : 1\n}",
         "C:\\Program Files (x86)\\Steam\\steamapps\\common\\SteamVR", ""},
        {"forward slashes", R"({"runtime": ["C:/Games/SteamVR"]})", "C:/Games/SteamVR", ""},
        {"only the first of two entries", R"({"runtime": ["D:\\first", "E:\\second"]})", "D:\\first", ""},
        {"text after the object", "{\"runtime\": [\"D:\\\\vr\"]} trailing {\"runtime\": [\"E:\\\\x\"]", "D:\\vr", ""},
        {"megabytes of whitespace first", std::string(4 << 20, ' ') + R"({"runtime": ["D:\\vr"]})", "D:\\vr", ""},
        {"byte-order mark", "\xEF\xBB\xBF{\"runtime\": [\"D:\\\\vr\"]}", "D:\\vr", ""},
        {"non-ASCII folder", "{\"runtime\": [\"D:\\\\St\xC3\xA9\x61m \xE9\x9B\xAA\"]}", "D:\\St\xC3\xA9\x61m \xE9\x9B\xAA", ""},
        {"exactly 16 MiB", std::string((16 << 20) - 23, ' ') + R"({"runtime": ["D:\\vr"]})", "D:\\vr", ""},
        {"no file", std::nullopt, std::nullopt, "Quorin[patch]: openvrpaths.vrpath not found at "},
        {"empty array", R"({"runtime": []})", std::nullopt, noEntries},
        {"a string instead of an array", R"({"runtime": "D:\\vr"})", std::nullopt, noEntries},
        {"no runtime key", R"({"config": ["D:\\vr"]})", std::nullopt, noEntries},
        {"an array document", R"([{"runtime": ["D:\\vr"]}])", std::nullopt, noEntries},
        {"a number document", "42", std::nullopt, noEntries},
        {"an empty first entry", R"({"runtime": ["", "D:\\vr"]})", std::nullopt, noEntries},
        {"a relative entry", R"({"runtime": ["rel"]})", std::nullopt, noEntries},
        {"a drive-relative entry", R"({"runtime": ["D:vr"]})", std::nullopt, noEntries},
        {"a root-relative entry", R"({"runtime": ["\\vr"]})", std::nullopt, noEntries},
        {"first entry a number", R"({"runtime": [7, "D:\\vr"]})", std::nullopt,
         parseFailed + "[json.exception.type_error.302] type must be string, but is number\n"},
        {"first entry null", R"({"runtime": [null]})", std::nullopt, parseFailed + "[json.exception.type_error.302]"},
        {"malformed", R"({"runtime": ["D:\\vr")", std::nullopt, parseFailed + "[json.exception.parse_error.101]"},
        {"empty file", "", std::nullopt, parseFailed + "[json.exception.parse_error.101]"},
        {"comments", "// SteamVR\n{\"runtime\": [\"D:\\\\vr\"]}", std::nullopt, parseFailed},
        {"invalid UTF-8", "{\"runtime\": [\"D:\\\\\xFF\xFE\"]}", std::nullopt, parseFailed},
        {"NUL inside the entry", R"({"runtime": ["C:\\Users\\me\\notes.json\u0000"]})", std::nullopt,
         parseFailed + "runtime entry contains a NUL character\n"},
        {"nested a million levels", std::string(1000000, '['), std::nullopt,
         parseFailed + "JSON nested deeper than 512 levels\n"},
        {"larger than 16 MiB", std::string((16 << 20) - 22, ' ') + R"({"runtime": ["D:\\vr"]})", std::nullopt,
         parseFailed + "file is larger than 16 MiB\n"},
        {"forty MB of \"[\"", std::string(40000000, '['), std::nullopt, parseFailed + "file is larger than 16 MiB\n"},
    };
    // Each case gets its own folder and its own LOCALAPPDATA, so no case can see a file left by
    // another.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TempDir dir;
        ScopedLocalAppData localAppData(dir.path().wstring());
        // nullopt means not even the openvr folder is created.
        if (testCase.contents) {
            fs::create_directories(dir / "openvr");
            writeFile(dir / "openvr" / "openvrpaths.vrpath", *testCase.contents);
        }
        PatchLogRecorder log;
        const fs::path resolved = resolveSteamVrConfigDir(log.callback());
        if (testCase.expectedRuntimeUtf8) {
            // The expected path is built from UTF-8 bytes through std::u8string, so the non-ASCII
            // case compares the same path whatever the process code page is.
            const fs::path runtime(std::u8string(testCase.expectedRuntimeUtf8->begin(), testCase.expectedRuntimeUtf8->end()));
            // On success the result is the runtime folder with resources\config appended.
            EXPECT_EQ(resolved, runtime / "resources" / "config");
            EXPECT_TRUE(log.messages.empty());
        } else {
            EXPECT_TRUE(resolved.empty());
            // Every failure logs exactly one message and returns an empty path.
            ASSERT_EQ(log.messages.size(), 1u);
            EXPECT_TRUE(log.messages[0].starts_with(testCase.expectedMessagePrefix)) << log.messages[0];
            EXPECT_TRUE(log.messages[0].ends_with("\n"));
        }
    }
}

TEST(ResolveSteamVrConfigDir, NamesTheMissingFileWithItsFullPath) {
    TempDir dir;
    ScopedLocalAppData localAppData(dir.path().wstring());
    PatchLogRecorder log;
    EXPECT_TRUE(resolveSteamVrConfigDir(log.callback()).empty());
    // The not-found message ends with the full path of the file it looked for, in UTF-8.
    EXPECT_TRUE(log.logged("Quorin[patch]: openvrpaths.vrpath not found at " +
                           utf8(dir / "openvr" / "openvrpaths.vrpath") + "\n"));
}

TEST(ResolveSteamVrConfigDir, AFolderInPlaceOfTheFileFailsToParse) {
    TempDir dir;
    ScopedLocalAppData localAppData(dir.path().wstring());
    // A folder at the file's path gets past the existence check and then fails on reading, so it
    // is reported as a parse failure rather than as not found.
    fs::create_directories(dir / "openvr" / "openvrpaths.vrpath");
    PatchLogRecorder log;
    EXPECT_TRUE(resolveSteamVrConfigDir(log.callback()).empty());
    EXPECT_TRUE(log.loggedStartingWith("Quorin[patch]: failed to parse openvrpaths.vrpath: "));
}

TEST(ResolveSteamVrConfigDir, LocalAppDataMustFitIn259Characters) {
    // Missing, empty and over-long values share this one message.
    const std::string rejected = "Quorin[patch]: LOCALAPPDATA not set or too long; cannot resolve SteamVR path\n";
    struct Case {
        const char* name;
        std::optional<std::wstring> value;
        bool accepted;
    } cases[] = {
        {"missing", std::nullopt, false},
        {"empty", L"", false},
        {"259 characters", L"C:\\" + std::wstring(256, L'a'), true},
        {"260 characters", L"C:\\" + std::wstring(257, L'a'), false},
        {"far too long", L"C:\\" + std::wstring(5000, L'a'), false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // nullopt removes the variable for the scope of this case.
        ScopedLocalAppData localAppData(testCase.value);
        PatchLogRecorder log;
        EXPECT_TRUE(resolveSteamVrConfigDir(log.callback()).empty());
        ASSERT_EQ(log.messages.size(), 1u);
        // An accepted value still fails, because no file exists under C:\aaa…. The not-found
        // message shows that the length check passed.
        if (testCase.accepted) {
            EXPECT_TRUE(log.messages[0].starts_with("Quorin[patch]: openvrpaths.vrpath not found at C:\\aaa"))
                << log.messages[0];
        } else {
            EXPECT_EQ(log.messages[0], rejected);
        }
    }
}

// The keys are inserted unsorted. The expected text has object keys sorted bytewise, with "Upper"
// before the lowercase keys and nested objects sorted too. It also has four-space indentation,
// non-ASCII bytes written as they are rather than escaped, no byte-order mark and no final
// newline.
TEST(WriteJsonAtomically, WritesSortedFourSpaceUtf8WithoutBomOrFinalNewline) {
    TempDir dir;
    const fs::path target = dir / "out.json";
    json document;
    document["category"] = "x";
    document["bindings"] = json::object({{"/actions/lasermouse_secondary", json::array()},
                                         {"/actions/lasermouse", json::object()}});
    document["name"] = "Caf\xC3\xA9 \xE9\x9B\xAA";
    document["list"] = json::array({1, true, nullptr});
    document["Upper"] = 0.5;
    PatchLogRecorder log;
    ASSERT_TRUE(writeJsonAtomically(target, document, log.callback()));
    EXPECT_TRUE(log.messages.empty());
    EXPECT_EQ(readFile(target), "{\n"
                                "    \"Upper\": 0.5,\n"
                                "    \"bindings\": {\n"
                                "        \"/actions/lasermouse\": {},\n"
                                "        \"/actions/lasermouse_secondary\": []\n"
                                "    },\n"
                                "    \"category\": \"x\",\n"
                                "    \"list\": [\n"
                                "        1,\n"
                                "        true,\n"
                                "        null\n"
                                "    ],\n"
                                "    \"name\": \"Caf\xC3\xA9 \xE9\x9B\xAA\"\n"
                                "}");
    // The temporary is the target name plus ".quorin_tmp" and must be gone after a successful
    // rename.
    EXPECT_FALSE(fs::exists(dir / "out.json.quorin_tmp"));
}

TEST(WriteJsonAtomically, ReplacesAnExistingTarget) {
    TempDir dir;
    const fs::path target = dir / "out.json";
    // The old file is far longer than the new text. A read-back with no leftover spaces shows the
    // file was replaced whole rather than overwritten in place.
    writeFile(target, std::string(100000, ' ') + "{}");
    ASSERT_TRUE(writeJsonAtomically(target, json{{"a", 1}}, PatchLogFn{}));
    EXPECT_EQ(readFile(target), "{\n    \"a\": 1\n}");
}

// Every failure leaves the target as it was and no temporary behind.
TEST(WriteJsonAtomically, FailuresLeaveTheTargetUntouched) {
    const std::string before = "{\"kept\": true}";
    struct Case {
        const char* name;
        json document;
        bool blockTemporary;
        bool holdTargetOpen;
        std::string expectedPrefix;
    } cases[] = {
        {"invalid UTF-8 in a string", json{{"bad", "\xFF\xFE"}}, false, false, "Quorin[patch]: tmp write failed for "},
        {"temporary is a folder", json{{"a", 1}}, true, false, "Quorin[patch]: tmp write failed for "},
        {"target held open by another program", json{{"a", 1}}, false, true, "Quorin[patch]: rename to "},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TempDir dir;
        const fs::path target = dir / "vrcompositor_bindings_generic_hmd.json";
        const fs::path tmp = dir / "vrcompositor_bindings_generic_hmd.json.quorin_tmp";
        writeFile(target, before);
        if (testCase.blockTemporary) {
            // A folder with a file in it stands where the temporary would go, so the temporary
            // cannot be created.
            fs::create_directories(tmp);
            writeFile(tmp / "inside", "x");
        }
        PatchLogRecorder log;
        {
            // Kept in an inner scope so the handle is closed before readFile, because the file is
            // held without sharing and could not be read.
            std::optional<HeldOpenFile> holder;
            if (testCase.holdTargetOpen) {
                ASSERT_TRUE(holder.emplace(target).held());
            }
            EXPECT_FALSE(writeJsonAtomically(target, testCase.document, log.callback()));
        }
        ASSERT_EQ(log.messages.size(), 1u);
        // Two message shapes are accepted, "<prefix><target>: …" and "<prefix><target> failed: …".
        // Both must name the target, not the temporary.
        EXPECT_TRUE(log.messages[0].starts_with(testCase.expectedPrefix + utf8(target) + ": ") ||
                    log.messages[0].starts_with(testCase.expectedPrefix + utf8(target) + " failed: "))
            << log.messages[0];
        EXPECT_TRUE(log.messages[0].ends_with("\n"));
        EXPECT_EQ(readFile(target), before);
        // is_regular_file rather than exists, because the blocking folder in the second case stays
        // where it is.
        EXPECT_FALSE(fs::is_regular_file(tmp));
    }
}

// Windows refuses to rename over a read-only file and Wine lets it through; either way the target
// holds one whole document and no temporary is left.
TEST(WriteJsonAtomically, AReadOnlyTargetIsReplacedWholeOrNotAtAll) {
    TempDir dir;
    const fs::path target = dir / "out.json";
    writeFile(target, "{\"kept\": true}");
    // ASSERT, because the outcomes below only mean something if the file really is read-only.
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    PatchLogRecorder log;
    const bool written = writeJsonAtomically(target, json{{"a", 1}}, log.callback());
    // The attribute is cleared before the target is read back and before TempDir removes the
    // folder.
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (written) {
        EXPECT_EQ(readFile(target), "{\n    \"a\": 1\n}");
    } else {
        EXPECT_TRUE(log.loggedStartingWith("Quorin[patch]: rename to " + utf8(target) + " failed: "));
        EXPECT_EQ(readFile(target), "{\"kept\": true}");
    }
    EXPECT_FALSE(fs::exists(dir / "out.json.quorin_tmp"));
}

TEST(WriteJsonAtomically, AFolderAtTheTargetIsNotReplaced) {
    TempDir dir;
    const fs::path target = dir / "out.json";
    // The folder at the target holds a file, so the rename must fail and the folder and its
    // contents must survive.
    fs::create_directories(target / "inside");
    PatchLogRecorder log;
    EXPECT_FALSE(writeJsonAtomically(target, json{{"a", 1}}, log.callback()));
    EXPECT_TRUE(log.loggedStartingWith("Quorin[patch]: rename to " + utf8(target) + " failed: "));
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_FALSE(fs::exists(dir / "out.json.quorin_tmp"));
}

TEST(WriteJsonAtomically, AMissingFolderNamesTheTargetAndCreatesNothing) {
    TempDir dir;
    const fs::path target = dir / "no-such-folder" / "out.json";
    PatchLogRecorder log;
    // Parent folders are not created. The failure happens at the temporary write, yet the message
    // names the target.
    EXPECT_FALSE(writeJsonAtomically(target, json{{"a", 1}}, log.callback()));
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_TRUE(log.messages[0].starts_with("Quorin[patch]: tmp write failed for " + utf8(target) + ": "))
        << log.messages[0];
    EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
}

TEST(ReadJsonFile, BuildsTheDocumentTheLibrarysOwnParserBuilds) {
    // The inputs cover SteamVR's file, a duplicate key, an integer at the unsigned 64-bit maximum,
    // 1e300, surrogate-pair escapes, top-level values that are not objects, and -0.
    const std::string documents[] = {
        kSteamVrGenericHmd,
        R"({"a": [1, -2, 3.5, {"b": [[], {}, [{"c": null}]]}, null, true, "s"], "big": 18446744073709551615,)"
        R"( "deep": [[1, [2, [3, {"x": [4]}]]]], "dup": 1, "dup": 2, "e": 1e300, "u": "\u00e9\ud83d\ude00"})",
        "[]",
        "\"text\"",
        "-0",
    };
    for (const auto& text : documents) {
        SCOPED_TRACE(text);
        TempDir dir;
        writeFile(dir / "doc.json", text);
        const json read = readJsonFile(dir / "doc.json");
        EXPECT_EQ(read, json::parse(text));
        // The dumps are compared as well, because == can treat two values as equal even when their
        // text or number type differs.
        EXPECT_EQ(read.dump(), json::parse(text).dump());
    }
}

// A marker counts only as the boolean true directly at the top level of an object. The current and
// legacy markers are checked independently of each other.
TEST(Markers, OnlyTheBooleanTrueAtTopLevelCounts) {
    struct Case {
        const char* document;
        bool current;
        bool legacy;
    } cases[] = {
        {R"({"quorin_patched_v2": true})", true, false},
        {R"({"quorin_patched_v1": true})", false, true},
        {R"({"quorin_patched_v1": true, "quorin_patched_v2": true})", true, true},
        {R"({"quorin_patched_v2": false, "quorin_patched_v1": false})", false, false},
        {R"({"quorin_patched_v2": 1, "quorin_patched_v1": "true"})", false, false},
        {R"({"quorin_patched_v2": null, "quorin_patched_v1": [true]})", false, false},
        {R"({"bindings": {"quorin_patched_v2": true}})", false, false},
        {R"([{"quorin_patched_v2": true}])", false, false},
        {R"("quorin_patched_v2")", false, false},
        {"null", false, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.document);
        const json document = json::parse(testCase.document);
        EXPECT_EQ(hasCurrentMarker(document), testCase.current);
        EXPECT_EQ(hasLegacyMarker(document), testCase.legacy);
    }
}

}  // namespace
