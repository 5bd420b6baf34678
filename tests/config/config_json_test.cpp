/*
 * Checks the nlohmann::json conversion hooks for Config. Writing through them must give exactly
 * what configToJson and trainingToJson give. Reading through from_json is a plain overlay that
 * neither validates nor logs. sampleRecord builds a record that differs from the defaults in every
 * section, so each test can tell a field that was kept from one that was replaced when a document
 * with wrong types, invalid text, nulls or oversized numbers is laid over it.
 */
#include "config/config.h"

#include <chrono>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_writer.h"
#include "tests/support/log_capture.h"

namespace quorin::core {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Every section is replaced, and the device name pattern holds a non-ASCII character, so a round
// trip must carry wide text to JSON and back intact.
Config sampleRecord() {
    Config config;
    config.version = 3;
    config.audio = AudioConfig{L"Kopfh\u00f6rer", L"{device}", 25};
    config.detection = DetectionConfig{0.35f, 450, 1500, 4096};
    config.steamvr = SteamVRConfig{false, "/actions/main/in/click"};
    config.training = TrainingConfig{"pattern.bin", std::chrono::system_clock::time_point(1700000000s)};
    config.shownTrayNotification = true;
    return config;
}

TEST(ConversionHooks, WriteWhatTheFileWriterWrites) {
    const Config config = sampleRecord();
    // The default record is compared as well, so the hook and the writer must agree on untouched
    // defaults, not only on set fields.
    EXPECT_EQ(json(config), configToJson(config));
    EXPECT_EQ(json(Config{}), configToJson(Config{}));
    EXPECT_EQ(json(config.training), trainingToJson(config.training));
}

TEST(ConversionHooks, ReadBackWhatTheyWrote) {
    const Config config = sampleRecord();
    const Config read = json(config).get<Config>();
    EXPECT_EQ(read.version, 3);
    EXPECT_EQ(read.audio.deviceNamePattern, config.audio.deviceNamePattern);
    EXPECT_EQ(read.audio.deviceId, L"{device}");
    EXPECT_EQ(read.detection.sensitivity, 0.35f);
    EXPECT_EQ(read.detection.fftSize, 4096);
    EXPECT_EQ(read.steamvr.customActionBinding, config.steamvr.customActionBinding);
    EXPECT_EQ(read.training.lastTrainedTimestamp, config.training.lastTrainedTimestamp);
    EXPECT_TRUE(read.shownTrayNotification);
}

// Where the hooks part from the validating reader: no messages, no clamping or snapping, the
// version stored, missing keys and sections keep the fields.
TEST(ConversionHooks, NeitherValidateNorLog) {
    test::LogCapture capture(common::LogLevel::DEBUG);
    Config config = sampleRecord();
    const json document = {
        {"version", 7},
        {"audio", {{"bufferSizeMs", 3}, {"deviceId", std::string("bad\xff")}, {"deviceNamePattern", nullptr}}},
        {"detection", {{"sensitivity", 1.5}, {"fftSize", 3000}, {"minDurationMs", 300.5}}},
        {"steamvr", "not an object"},
        {"training", {{"dataFile", 5}, {"lastTrainedTimestamp", "soon"}}},
    };
    // Nothing here rejects the document as a whole: each field either takes the value as written
    // or keeps the sample's value.
    from_json(document, config);

    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(config.version, 7);
    EXPECT_EQ(config.audio.bufferSizeMs, 3);
    EXPECT_EQ(config.audio.deviceId, L"{device}");
    EXPECT_EQ(config.audio.deviceNamePattern, L"Kopfh\u00f6rer");
    // 1.5 and 3000 pass unchanged, where the reader clamps the first to 1 and snaps the second to
    // 2048.
    EXPECT_EQ(config.detection.sensitivity, 1.5f);
    EXPECT_EQ(config.detection.fftSize, 3000);
    // 300.5 is not taken here, though the reader turns the same value into 300, so the field keeps
    // 450.
    EXPECT_EQ(config.detection.minDurationMs, 450);
    EXPECT_EQ(config.steamvr.customActionBinding, "/actions/main/in/click");
    EXPECT_EQ(config.training.dataFile, "pattern.bin");
    EXPECT_TRUE(config.training.lastTrainedTimestamp.has_value());
    EXPECT_TRUE(config.shownTrayNotification);
}

TEST(ConversionHooks, NullEmptiesTheTimeAndAMissingKeyKeepsIt) {
    TrainingConfig training{"pattern.bin", std::chrono::system_clock::time_point(1700000000s)};
    // A missing key keeps the time here, whereas the reader clears it for an empty object; only an
    // explicit null empties it on this path.
    from_json(json::object(), training);
    EXPECT_TRUE(training.lastTrainedTimestamp.has_value());
    from_json(json{{"lastTrainedTimestamp", nullptr}}, training);
    EXPECT_FALSE(training.lastTrainedTimestamp.has_value());
}

TEST(ConversionHooks, ValuesBeyondTheFieldsSaturateOrKeepTheField) {
    Config config = sampleRecord();
    // Worked numbers: 4294967301 is past the int range and saturates to its maximum, -4294967301
    // to its minimum; 9300000000 seconds, which the reader refuses as past the clock, leaves the
    // stored time as it was.
    from_json(json{{"version", 4294967301LL},
                   {"audio", {{"bufferSizeMs", -4294967301LL}}},
                   {"training", {{"lastTrainedTimestamp", 9300000000LL}}}},
              config);
    EXPECT_EQ(config.version, std::numeric_limits<int>::max());
    EXPECT_EQ(config.audio.bufferSizeMs, std::numeric_limits<int>::min());
    EXPECT_EQ(config.training.lastTrainedTimestamp, std::chrono::system_clock::time_point(1700000000s));
}

}  // namespace
}  // namespace quorin::core
