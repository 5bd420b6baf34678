/*
 * Tests the manager returned by createConfigManager. It covers where its folder and files lie, and
 * that construction resets the record to defaults in memory without touching any file. config()
 * hands out one mutable record that every view shares. load and save find their file only through
 * the virtual configFilePath, so RedirectedConfigManager can run a save-then-load round trip in a
 * temporary folder instead of the user's own configuration.
 */
#include "config/config_manager.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace quorin::core {
namespace {

using common::LogLevel;
using namespace std::chrono_literals;

TEST(ConfigDirectory, IsQuorinInTheRoamingApplicationData) {
    const std::filesystem::path folder = getConfigDirectory();
    EXPECT_EQ(folder, test::roamingAppDataDir() / "Quorin");
    const std::wstring text = folder.wstring();
    // rfind with position 0 can only match at the start, so a result of 0 means the path begins
    // with that prefix.
    EXPECT_EQ(text.rfind(L"C:\\users\\", 0), 0u) << folder;
    EXPECT_TRUE(text.ends_with(L"\\AppData\\Roaming\\Quorin")) << folder;
}

TEST(ConfigManager, StartsWithDefaultsAndTouchesNoFile) {
    test::LogCapture capture(LogLevel::DEBUG);
    const std::filesystem::path folder = getConfigDirectory();
    // Taken before construction so the check holds whether or not a real file is present: the
    // manager must neither create nor remove it.
    const bool existedBefore = std::filesystem::exists(folder / "config.json");

    const auto manager = createConfigManager();

    // A single DEBUG reset message shows construction only resets and performs no load.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Configuration reset to defaults"});
    EXPECT_EQ(capture.lines().front().level, LogLevel::DEBUG);
    EXPECT_EQ(std::filesystem::exists(folder / "config.json"), existedBefore);
    EXPECT_EQ(manager->config().detection.minDurationMs, 300);
}

TEST(ConfigManager, PathsHangOffTheConfigurationFolder) {
    const auto manager = createConfigManager();
    const std::filesystem::path folder = getConfigDirectory();
    EXPECT_EQ(manager->configDirectory(), folder);
    EXPECT_EQ(manager->configFilePath(), folder / "config.json");
    EXPECT_EQ(manager->trainingDataPath(), folder / "training_data.bin");

    test::TempDir elsewhere;
    // An absolute dataFile is returned as given, not placed under the configuration folder.
    manager->config().training.dataFile = (elsewhere / "pattern.bin").string();
    EXPECT_EQ(manager->trainingDataPath(), elsewhere / "pattern.bin");
}

TEST(ConfigManager, ChangesThroughTheReferenceAreSeenAndResetUndoesThem) {
    const auto manager = createConfigManager();
    Config& record = manager->config();
    record.audio.deviceId = L"mic";
    record.detection.sensitivity = 0.25f;
    record.training.lastTrainedTimestamp = std::chrono::system_clock::time_point(1700000000s);
    record.shownTrayNotification = true;

    const IConfigManager& readOnly = *manager;
    // Both the mutable and the const accessor return the address of the same record.
    EXPECT_EQ(&readOnly.config(), &record);
    EXPECT_EQ(readOnly.config().audio.deviceId, L"mic");

    // The reset writes into that same record, so the reference taken earlier sees every default.
    manager->resetToDefaults();
    EXPECT_TRUE(record.audio.deviceId.empty());
    EXPECT_EQ(record.detection.sensitivity, 0.7f);
    EXPECT_FALSE(record.training.lastTrainedTimestamp.has_value());
    EXPECT_FALSE(record.shownTrayNotification);
}

// load and save reach loadFrom and saveTo through configFilePath, so a manager that names another
// file works entirely there.
class RedirectedConfigManager : public ConfigManagerImpl {
public:
    explicit RedirectedConfigManager(std::filesystem::path file) : file(std::move(file)) {}
    std::filesystem::path configFilePath() const override { return file; }

private:
    std::filesystem::path file;
};

TEST(ConfigManager, LoadAndSaveUseTheConfigFilePath) {
    test::TempDir folder;
    test::LogCapture capture;
    RedirectedConfigManager writer(folder / "config.json");
    writer.config().detection.minDurationMs = 750;
    // ASSERT stops the test if the write fails; otherwise the reader would find no file, which
    // load treats as success with defaults.
    ASSERT_TRUE(writer.save());

    RedirectedConfigManager reader(folder / "config.json");
    // The reader is a fresh manager holding defaults, so 750 can only have come from the saved
    // file.
    EXPECT_TRUE(reader.load());
    EXPECT_EQ(reader.config().detection.minDurationMs, 750);
}

}  // namespace
}  // namespace quorin::core
