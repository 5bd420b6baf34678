/*
 * Tests the config writer: saving a record writes an exact JSON document to a temporary file that
 * then replaces config.json, and loading reads the record back. The ConfigWriting fixture gives
 * each test a temporary folder, a target path in it, a log capture and a fresh manager. FailedSave
 * builds on it with an existing config.json, so each failure can be checked to leave that file and
 * the folder as they were. Replace failures and brief holds on the file are reproduced through
 * replace functions passed to writeFileAtomically and through a holder process from the test
 * support code.
 */
#include "config/config_writer.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_manager.h"
#include "tests/support/durable_file_seams.h"
#include "tests/support/file_holder.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <windows.h>
#undef ERROR  // wingdi.h's macro would swallow LogLevel::ERROR

namespace quorin::core {
namespace {

namespace fs = std::filesystem;
using common::LogLevel;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The exact bytes a default record saves to: keys in alphabetical order, four-space indent, null
// for the empty device id, action binding and training time, and no newline at the end. Tests
// compare files against it byte for byte.
const std::string defaultDocument = R"({
    "audio": {
        "bufferSizeMs": 10,
        "deviceId": null,
        "deviceNamePattern": "Korvel"
    },
    "detection": {
        "cooldownMs": 300,
        "fftSize": 2048,
        "minDurationMs": 300,
        "sensitivity": 0.699999988079071
    },
    "shownTrayNotification": false,
    "steamvr": {
        "customActionBinding": null,
        "dashboardClickEnabled": true
    },
    "training": {
        "dataFile": "training_data.bin",
        "lastTrainedTimestamp": null
    },
    "version": 1
})";

class ConfigWriting : public ::testing::Test {
protected:
    // Names come back in directory order, not sorted, so callers compare against one-name lists or
    // sort first.
    std::vector<std::string> filesIn(const fs::path& dir) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    test::TempDir folder;
    // Declared after folder because members initialize in declaration order, and file is built
    // from folder's path.
    fs::path file = folder / "config.json";
    test::LogCapture capture;
    std::unique_ptr<IConfigManager> manager = createConfigManager();
};

TEST_F(ConfigWriting, DefaultRecordGivesTheDocumentByteForByte) {
    ASSERT_TRUE(manager->saveTo(file));
    EXPECT_EQ(test::readFile(file), defaultDocument);
    // Exactly one log line, at INFO level, naming the target path; any extra line, such as an
    // error, fails this.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Saved config to: " + file.string()});
    EXPECT_EQ(capture.lines()[0].level, LogLevel::INFO);
}

TEST_F(ConfigWriting, FirstSaveCreatesTheFoldersAndLaterSavesReplaceTheFile) {
    const fs::path nested = folder / "one" / "two" / "config.json";
    ASSERT_TRUE(manager->saveTo(nested));
    // Only config.json is in the new folder, so no temporary file is left after the first save,
    // nor after the replace below.
    EXPECT_EQ(filesIn(nested.parent_path()), std::vector<std::string>{"config.json"});

    manager->config().detection.minDurationMs = 1200;
    ASSERT_TRUE(manager->saveTo(nested));
    EXPECT_EQ(filesIn(nested.parent_path()), std::vector<std::string>{"config.json"});
    EXPECT_EQ(json::parse(test::readFile(nested))["detection"]["minDurationMs"], 1200);
}

TEST_F(ConfigWriting, RelativeTargetsWork) {
    // Resolved against the process's working folder, outside the fixture's temporary folder, hence
    // the remove_all at the end.
    const fs::path relative = fs::path("relative-save") / "config.json";
    ASSERT_TRUE(manager->saveTo(relative));
    manager->config().audio.bufferSizeMs = 20;
    EXPECT_TRUE(manager->saveTo(relative));
    EXPECT_EQ(json::parse(test::readFile(relative))["audio"]["bufferSizeMs"], 20);
    EXPECT_FALSE(fs::exists("relative-save/config.json.tmp"));
    fs::remove_all("relative-save");
}

TEST_F(ConfigWriting, AStaleTemporaryFileIsTruncatedAndReused) {
    // The leftover temporary file is longer than the document. A writer that overwrote it without
    // truncating would leave a tail of x bytes after the JSON, and the byte compare would fail.
    test::writeFile(folder / "config.json.tmp", std::string(5000, 'x'));
    ASSERT_TRUE(manager->saveTo(file));
    EXPECT_EQ(test::readFile(file), defaultDocument);
    EXPECT_EQ(filesIn(folder.path()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigWriting, NumbersTakeTheirWrittenForms) {
    Config config;
    config.detection.sensitivity = 1.0f;
    // Set 900 ms past a whole second: the written 1700000000 shows that fractions are dropped, not
    // rounded up.
    config.training.lastTrainedTimestamp = std::chrono::system_clock::time_point(1700000000s + 900ms);
    config.audio.deviceId = L"{0.0.1.00000000}.{\u00e9}";
    config.audio.deviceNamePattern.clear();
    config.steamvr.customActionBinding = "/actions/main/in/click";
    // strict makes dump throw on invalid UTF-8 instead of replacing it, so the wide-string
    // conversion must yield valid UTF-8; the é comes out as the two bytes C3 A9.
    const std::string text = configToJson(config).dump(4, ' ', false, json::error_handler_t::strict);
    EXPECT_NE(text.find("\"sensitivity\": 1.0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"lastTrainedTimestamp\": 1700000000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"deviceId\": \"{0.0.1.00000000}.{\xc3\xa9}\""), std::string::npos) << text;
    // An empty name pattern is written as an empty string, unlike an empty device id, which the
    // default document writes as null.
    EXPECT_NE(text.find("\"deviceNamePattern\": \"\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"customActionBinding\": \"/actions/main/in/click\""), std::string::npos) << text;
}

TEST_F(ConfigWriting, SaveThenLoadGivesTheRecordBack) {
    Config& saved = manager->config();
    saved.audio.deviceNamePattern = L"Kopfh\u00f6rer \U0001F3A7";
    saved.audio.deviceId = L"{device}";
    saved.audio.bufferSizeMs = 25;
    saved.detection = DetectionConfig{0.35f, 450, 1500, 4096};
    saved.steamvr = SteamVRConfig{false, "/actions/main/in/click"};
    saved.training.dataFile = "pattern.bin";
    saved.training.lastTrainedTimestamp = std::chrono::system_clock::time_point(1700000000s + 250ms);
    saved.shownTrayNotification = true;
    ASSERT_TRUE(manager->saveTo(file));

    const auto reader = createConfigManager();
    // Cleared after the save so the only captured line is the load's.
    capture.clear();
    ASSERT_TRUE(reader->loadFrom(file));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Loaded config from: " + file.string()});
    const Config& loaded = reader->config();
    EXPECT_EQ(loaded.audio.deviceNamePattern, saved.audio.deviceNamePattern);
    EXPECT_EQ(loaded.audio.deviceId, saved.audio.deviceId);
    EXPECT_EQ(loaded.audio.bufferSizeMs, 25);
    EXPECT_EQ(loaded.detection.sensitivity, 0.35f);
    EXPECT_EQ(loaded.detection.minDurationMs, 450);
    EXPECT_EQ(loaded.detection.cooldownMs, 1500);
    EXPECT_EQ(loaded.detection.fftSize, 4096);
    EXPECT_FALSE(loaded.steamvr.dashboardClickEnabled);
    EXPECT_EQ(loaded.steamvr.customActionBinding, "/actions/main/in/click");
    EXPECT_EQ(loaded.training.dataFile, "pattern.bin");
    // Whole seconds only: the 250 ms saved above are lost on the round trip.
    EXPECT_EQ(loaded.training.lastTrainedTimestamp, std::chrono::system_clock::time_point(1700000000s));
    EXPECT_TRUE(loaded.shownTrayNotification);
}

TEST_F(ConfigWriting, EmptyOptionalStringsComeBackAsTheFieldsValueAtLoadTime) {
    ASSERT_TRUE(manager->saveTo(file));
    const auto reader = createConfigManager();
    // Set before loading: a null in the file leaves these fields as they were, so the load does
    // not reset them to defaults.
    reader->config().audio.deviceId = L"kept";
    reader->config().steamvr.customActionBinding = "kept";
    ASSERT_TRUE(reader->loadFrom(file));
    EXPECT_EQ(reader->config().audio.deviceId, L"kept");
    EXPECT_EQ(reader->config().steamvr.customActionBinding, "kept");
}

// A replace that fails half-way has removed config.json or moved it aside: the new config is then
// moved into place, or kept under its temporary name and named, never removed as well.
TEST_F(ConfigWriting, AReplaceThatFailsHalfWayStillLeavesTheNewConfigSomewhere) {
    const fs::path tmp = folder / "config.json.tmp";
    // One row per way the replace can end. files is the sorted folder listing, and an empty error
    // means no log line at all.
    struct Case {
        const char* name;
        platform::ReplaceFileFn replace;
        bool saved;
        std::string error;  // empty: none
        std::vector<std::string> files;
    } cases[] = {
        {"refused, both keep their names", test::replaceRefusedLeavingBoth, false,
         "ReplaceFileW failed (GetLastError=1175)", {"config.json"}},
        {"config.json removed", test::replaceRemovingTheTargetOnly, true, "", {"config.json"}},
        {"config.json moved aside", test::replaceMovingTheTargetAsideOnly, true, "", {"config.json", "config.json.aside"}},
        {"config.json removed and its name blocked", test::replaceRemovingTheTargetThenBlockingIt, false,
         "ReplaceFileW failed (GetLastError=1176); the new config is kept in " + tmp.string() +
             ", which MoveFileExW could not move into place (GetLastError=5)",
         {"config.json", "config.json.tmp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all is needed because the blocking case leaves a directory named config.json.
        // Each case starts from the same old file, with no temporary or moved-aside file.
        fs::remove_all(file);
        fs::remove(tmp);
        fs::remove(test::movedAsideName(file));
        test::writeFile(file, "old contents");
        capture.clear();
        test::RecordedRetryPauses pauses;
        EXPECT_EQ(writeFileAtomically(file, defaultDocument, c.replace), c.saved);
        EXPECT_EQ(capture.messages(), c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        std::vector<std::string> files = filesIn(folder.path());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.files);
        // There are three outcomes. A save puts the new document at config.json, and a refused
        // replace keeps the old bytes. When config.json has become a directory, the new document
        // can only be found in the temporary file.
        if (c.saved) {
            EXPECT_EQ(test::readFile(file), defaultDocument);
        } else if (!fs::is_directory(file)) {
            EXPECT_EQ(test::readFile(file), "old contents");
        } else {
            EXPECT_EQ(test::readFile(tmp), defaultDocument);
        }
    }
}

// An editor, a sync client or a scanner holding config.json for a moment does not fail the save.
TEST_F(ConfigWriting, ASaveWaitsOutABriefHoldOnConfigJson) {
    // Runs twice: once with the holder letting go when the writer first meets the refusal, and
    // once held through every retry, which must fail the save.
    for (const bool letGo : {true, false}) {
        SCOPED_TRACE(letGo ? "let go at the first refusal" : "held to the end");
        test::writeFile(file, "old contents");
        capture.clear();
        test::FileHeldByAnotherProcess holder(file);
        ASSERT_TRUE(holder.held()) << holder.failure();
        bool saved = false;
        {
            test::RecordedRetryPauses pauses(letGo ? &holder : nullptr);
            saved = manager->saveTo(file);
        }
        holder.release();
        EXPECT_EQ(saved, letGo);
        if (letGo) {
            EXPECT_EQ(capture.messages(), std::vector<std::string>{"Saved config to: " + file.string()});
            EXPECT_EQ(test::readFile(file), defaultDocument);
        } else {
            EXPECT_EQ(capture.messages(), std::vector<std::string>{"ReplaceFileW failed (GetLastError=32)"});
            EXPECT_EQ(test::readFile(file), "old contents");
        }
        // Whether or not the save succeeded, the temporary file is gone.
        EXPECT_FALSE(fs::exists(folder / "config.json.tmp"));
    }
}

// Every failure leaves config.json whole (old) and no temporary file behind.
class FailedSave : public ConfigWriting {
protected:
    void SetUp() override {
        test::writeFile(file, "old contents");
        // Makes the record differ from the default one before each failing save.
        manager->config().audio.bufferSizeMs = 99;
    }

    // Checks that the old bytes are intact and that nothing, temporary or moved aside, sits beside
    // them.
    void expectOldFileAlone() {
        EXPECT_EQ(test::readFile(file), "old contents");
        EXPECT_EQ(filesIn(folder.path()), std::vector<std::string>{"config.json"});
    }

    // Fails the test for any captured line that is not at ERROR level, then returns the messages
    // in order.
    std::vector<std::string> errors() const {
        std::vector<std::string> texts;
        for (const auto& line : capture.lines()) {
            EXPECT_EQ(line.level, LogLevel::ERROR) << line.message;
            texts.push_back(line.message);
        }
        return texts;
    }
};

TEST_F(FailedSave, TargetHeldOpenByAnotherProgram) {
    // Opened without FILE_SHARE_DELETE: the holder shares reading and writing, but the replace of
    // config.json is refused while the handle is open.
    const HANDLE holder =
        CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const bool saved = manager->saveTo(file);
    // Closed right after the save so that the file can be read and the folder cleaned up.
    CloseHandle(holder);

    EXPECT_FALSE(saved);
    EXPECT_EQ(errors(), std::vector<std::string>{"ReplaceFileW failed (GetLastError=32)"});
    EXPECT_EQ(test::readFile(file), "old contents");
    // Wine's ReplaceFileW makes an empty "rf*.tmp" of its own in the folder and leaves it there when
    // it fails; Windows does not. Only that file may remain beside config.json.
    std::vector<std::string> left;
    for (const auto& name : filesIn(folder.path())) {
        // Only zero-byte names of that shape are filtered out, so any other leftover still fails
        // the check.
        const bool wineLeftover = name.starts_with("rf") && name.ends_with(".tmp") && fs::file_size(folder / name) == 0;
        if (!wineLeftover) {
            left.push_back(name);
        }
    }
    EXPECT_EQ(left, std::vector<std::string>{"config.json"});
}

// The ctest fixture links full_disk/config.json.tmp to /dev/full, where every write fails with
// "no space left": the bytes are taken into the stream's buffer and the failure shows only when
// they are flushed. Wine can neither report nor delete a device behind a link, so the link outlives
// the failed save; that the temporary file is removed after a failure shows in the other cases.
TEST_F(FailedSave, DiskFullWhileWritingTheTemporaryFile) {
    const fs::path fullDisk = fs::absolute("full_disk");
    // An openable config.json.tmp under full_disk is taken as the sign that the link is present.
    if (!std::ifstream(fullDisk / "config.json.tmp")) {
        GTEST_SKIP() << "needs the full_disk link that ctest sets up";
    }
    const fs::path target = fullDisk / "config.json";
    test::writeFile(target, "old contents");

    EXPECT_FALSE(manager->saveTo(target));
    EXPECT_EQ(errors(), std::vector<std::string>{"Write to temp config file failed"});
    EXPECT_EQ(test::readFile(target), "old contents");
    // The target sits outside the fixture's folder, so it is removed here.
    fs::remove(target);
}

TEST_F(FailedSave, TemporaryFileCannotBeOpened) {
    const fs::path tmp = folder / "config.json.tmp";
    // A directory at the temporary name makes opening it as a file fail.
    fs::create_directory(tmp);
    EXPECT_FALSE(manager->saveTo(file));
    EXPECT_EQ(errors(), std::vector<std::string>{"Could not open temp config file: " + tmp.string()});
    EXPECT_EQ(test::readFile(file), "old contents");
    // Removed so that expectOldFileAlone sees only config.json.
    fs::remove(tmp);
    expectOldFileAlone();
}

TEST_F(FailedSave, FolderCannotBeCreated) {
    // The parent of this path is the existing config.json file, so the folder cannot be created.
    EXPECT_FALSE(manager->saveTo(file / "config.json"));
    const auto texts = errors();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].starts_with("Could not create config directory: ")) << texts[0];
    expectOldFileAlone();
}

TEST_F(FailedSave, TextThatIsNotUtf8FailsWithoutTouchingAFile) {
    // The last byte cannot appear in UTF-8, so converting the record to JSON fails before any file
    // is opened.
    manager->config().steamvr.customActionBinding = "bad\xff";
    EXPECT_FALSE(manager->saveTo(file));
    const auto texts = errors();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].starts_with("Config not saved, it holds text that is not UTF-8: ")) << texts[0];
    expectOldFileAlone();

    // No folder is created for a new target either, so the text check runs before the directories
    // are made.
    EXPECT_FALSE(manager->saveTo(folder / "fresh" / "config.json"));
    EXPECT_FALSE(fs::exists(folder / "fresh"));
}

}  // namespace
}  // namespace quorin::core
