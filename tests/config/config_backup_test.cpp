/*
 * Checks how a corrupt config.json is set aside. backupCorruptConfig renames it to the prefix
 * below plus a makeBackupTimestamp stamp, prunes older backups so that the five sorting last by
 * name stay besides the new one, and logs each step. ConfigManager::loadFrom resets the settings
 * even when that rename fails. Each test gets a fresh temporary folder and a log capture, then
 * inspects the sorted file names, the file contents and the logged lines.
 */
#include "config/config_backup.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <windows.h>
#undef ERROR  // wingdi.h's macro would swallow LogLevel::ERROR

namespace quorin::core {
namespace {

namespace fs = std::filesystem;
using common::LogLevel;

// Every backup name is this prefix plus a suffix; a file without the final dot is not a backup.
const std::string prefix = "config.json.corrupted.";

// Sorted because directory iteration order is unspecified, so the lists compare exactly.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class CorruptBackup : public ::testing::Test {
protected:
    // Each old backup holds "old" and its stamp, so leftovers can be told apart from the new one.
    void addOldBackups(const std::vector<std::string>& stamps) {
        for (const auto& stamp : stamps) {
            test::writeFile(folder / (prefix + stamp), "old " + stamp);
        }
    }

    test::TempDir folder;
    fs::path file = folder / "config.json";
    test::LogCapture capture;
};

// Fifteen characters with a dash at index 8 and digits everywhere else, as in 20200101-000001; the
// first four must match the local year.
TEST_F(CorruptBackup, TimestampIsLocalTimeInFifteenCharacters) {
    const std::string stamp = makeBackupTimestamp();
    ASSERT_EQ(stamp.size(), 15u) << stamp;
    for (std::size_t index = 0; index < stamp.size(); ++index) {
        if (index == 8) {
            EXPECT_EQ(stamp[index], '-');
        } else {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[index]))) << stamp;
        }
    }
    SYSTEMTIME local{};
    GetLocalTime(&local);
    EXPECT_EQ(stamp.substr(0, 4), std::to_string(local.wYear));
}

TEST_F(CorruptBackup, MovesTheFileUnderTheCurrentTimeAndNamesItOnce) {
    test::writeFile(file, "[broken");
    // Fixed-width digit stamps sort as text in time order, so the backup's stamp must lie between
    // these two.
    const std::string before = makeBackupTimestamp();
    backupCorruptConfig(file);
    const std::string after = makeBackupTimestamp();

    const std::vector<std::string> names = namesIn(folder.path());
    ASSERT_EQ(names.size(), 1u);
    const std::string stamp = names[0].substr(prefix.size());
    EXPECT_TRUE(names[0].starts_with(prefix));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(test::readFile(folder / names[0]), "[broken");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, LogLevel::WARN);
    EXPECT_EQ(capture.lines()[0].message, "Backed up corrupt config to: " + (folder / names[0]).string());
}

// Seven old backups plus the new one make eight; the three that sort first are removed. The new
// stamp sorts after every 2020 name, so it ends up last, at index 4.
TEST_F(CorruptBackup, KeepsTheFiveNewestWithTheNewOneAmongThem) {
    addOldBackups({"20200101-000001", "20200101-000002", "20200101-000003", "20200101-000004",
                   "20200101-000005", "20200101-000006", "20200101-000007"});
    test::writeFile(file, "{");
    backupCorruptConfig(file);

    const std::vector<std::string> names = namesIn(folder.path());
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], prefix + "20200101-000004");
    EXPECT_EQ(names[3], prefix + "20200101-000007");
    EXPECT_EQ(test::readFile(folder / names[4]), "{");
}

// Stamps from 2999 sort after today's, so keeping only the five that sort last would delete the
// backup just made; it must survive beside them.
TEST_F(CorruptBackup, TheBackupJustMadeIsKeptWhenOlderNamesSortAfterIt) {
    const struct {
        const char* name;
        std::vector<std::string> aheadOfToday;
        std::vector<std::string> remainingAhead;
    } cases[] = {
        {"five ahead", {"29990101-000001", "29990101-000002", "29990101-000003", "29990101-000004", "29990101-000005"},
         {"29990101-000001", "29990101-000002", "29990101-000003", "29990101-000004", "29990101-000005"}},
        {"seven ahead",
         {"29990101-000001", "29990101-000002", "29990101-000003", "29990101-000004", "29990101-000005",
          "29990101-000006", "29990101-000007"},
         {"29990101-000003", "29990101-000004", "29990101-000005", "29990101-000006", "29990101-000007"}},
    };
    // Each case uses its own folder so it never sees another case's files, and clears the shared
    // capture so lines[0] is this case's announcement.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        test::TempDir caseFolder;
        for (const auto& stamp : testCase.aheadOfToday) {
            test::writeFile(caseFolder / (prefix + stamp), "old " + stamp);
        }
        test::writeFile(caseFolder / "config.json", "{ the user's only copy");
        capture.clear();
        backupCorruptConfig(caseFolder / "config.json");

        const auto lines = capture.lines();
        ASSERT_FALSE(lines.empty());
        const std::string announced = "Backed up corrupt config to: ";
        ASSERT_TRUE(lines[0].message.starts_with(announced)) << lines[0].message;
        // The new backup's path is read back from the log line, since its stamp is not known in
        // advance.
        EXPECT_EQ(test::readFile(lines[0].message.substr(announced.size())), "{ the user's only copy");
        std::vector<std::string> expected;
        for (const auto& stamp : testCase.remainingAhead) {
            expected.push_back(prefix + stamp);
        }
        const fs::path made = fs::path(lines[0].message.substr(announced.size())).filename();
        expected.push_back(made.string());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(namesIn(caseFolder.path()), expected);
    }
}

// Non-numeric suffixes count as backups and take their place in name order: "0-first" sorts first
// and "zzz" last. Six old backups plus the new one make seven, so "0-first" and 000001 go, the new
// one sits at index 4 before "zzz", and the dotless file is left alone.
TEST_F(CorruptBackup, ForeignSuffixesSortByName) {
    addOldBackups({"zzz", "20200101-000001", "20200101-000002", "20200101-000003", "20200101-000004", "0-first"});
    test::writeFile(folder / "config.json.corrupted", "no dot, not a backup");
    test::writeFile(file, "{");
    backupCorruptConfig(file);

    const std::vector<std::string> names = namesIn(folder.path());
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names, (std::vector<std::string>{"config.json.corrupted", prefix + "20200101-000002",
                                               prefix + "20200101-000003", prefix + "20200101-000004", names[4],
                                               prefix + "zzz"}));
    EXPECT_EQ(test::readFile(folder / names[4]), "{");
}

TEST_F(CorruptBackup, TwoBackupsInOneSecondShareTheName) {
    // Retried when the second ticks over between the two backups.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string before = makeBackupTimestamp();
        test::writeFile(file, "first");
        backupCorruptConfig(file);
        test::writeFile(file, "second");
        backupCorruptConfig(file);
        // If the clock moved on, the two backups may carry different names, so the folder is
        // emptied and the attempt repeated.
        if (makeBackupTimestamp() != before) {
            for (const auto& name : namesIn(folder.path())) {
                fs::remove(folder / name);
            }
            continue;
        }
        const std::vector<std::string> names = namesIn(folder.path());
        // The second backup replaced the first under the same name, leaving one file with the
        // second content.
        ASSERT_EQ(names, std::vector<std::string>{prefix + before});
        EXPECT_EQ(test::readFile(folder / names[0]), "second");
        return;
    }
    FAIL() << "no two backups fell into one second";
}

// With no config.json present, nothing is renamed, the seven backups are not pruned and nothing is
// logged.
TEST_F(CorruptBackup, AVanishedFileIsNeitherMovedNorPrunedNorLogged) {
    addOldBackups({"20200101-000001", "20200101-000002", "20200101-000003", "20200101-000004",
                   "20200101-000005", "20200101-000006", "20200101-000007"});
    backupCorruptConfig(file);
    EXPECT_EQ(namesIn(folder.path()).size(), 7u);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(CorruptBackup, AnUnremovableBackupIsReportedAndTheOthersStillPruned) {
    addOldBackups({"20200101-000002", "20200101-000003", "20200101-000004", "20200101-000005",
                   "20200101-000006", "20200101-000007"});
    // A non-empty directory carrying a backup's name cannot be removed like a file, so pruning it
    // fails.
    const fs::path stubborn = folder / (prefix + "20200101-000001");
    fs::create_directories(stubborn / "inside");
    test::writeFile(file, "{");
    backupCorruptConfig(file);

    // 000002 and 000003 are gone while the directory 000001 stays, leaving six names; the first
    // log line is the backup announcement and the second the prune warning.
    const std::vector<std::string> names = namesIn(folder.path());
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], prefix + "20200101-000001");
    EXPECT_EQ(names[1], prefix + "20200101-000004");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, LogLevel::WARN);
    EXPECT_TRUE(lines[1].message.starts_with("Could not prune old backup " + stubborn.string() + ": "))
        << lines[1].message;
}

TEST_F(CorruptBackup, AFileThatCannotBeMovedStaysAndTheRecordIsStillReset) {
    addOldBackups({"20200101-000001", "20200101-000002", "20200101-000003", "20200101-000004",
                   "20200101-000005", "20200101-000006", "20200101-000007"});
    test::writeFile(file, "[]");
    // Readable, but neither renamable nor removable while this handle lives.
    const HANDLE holder = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const auto manager = createConfigManager();
    // A non-default value shows whether loadFrom reset the settings.
    manager->config().audio.bufferSizeMs = 77;

    // loadFrom still returns true even though the file could not be renamed.
    EXPECT_TRUE(manager->loadFrom(file));
    // Closed before the checks so the temporary folder can later be removed.
    CloseHandle(holder);

    EXPECT_EQ(manager->config().audio.bufferSizeMs, 10);
    EXPECT_EQ(test::readFile(file), "[]");
    // Seven backups plus the untouched config.json: no new backup was made and none was pruned.
    EXPECT_EQ(namesIn(folder.path()).size(), 8u);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The second line is the rename error, which names the intended backup path.
    EXPECT_EQ(lines[1].level, LogLevel::ERROR);
    EXPECT_TRUE(lines[1].message.starts_with("Could not rename corrupt config to " + folder.path().string() + "\\" +
                                             prefix))
        << lines[1].message;
}

}  // namespace
}  // namespace quorin::core
