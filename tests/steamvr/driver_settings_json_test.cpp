/*
 * Tests settingsToJson and settingsFromJson, which turn a core::Config into the driver's settings
 * body and back. The tests fix the exact output for a default config and the fields the body
 * leaves out. They also check how the reader handles absent members, whole sections of the wrong
 * kind, unclamped or converted values and the type errors it throws. A final test round-trips a
 * changed config.
 */
#include "steamvr/driver_settings_json.h"

#include <gtest/gtest.h>

using namespace quorin;
using namespace quorin::steamvr;
using nlohmann::json;

namespace {

// This is the exact dump of a default Config: nlohmann::json sorts keys, writes no spaces, and
// prints 0.7f as the double nearest to that float, 0.699999988079071.
const std::string kDefaultBody =
    R"({"audio":{"bufferSizeMs":10},"detection":{"cooldownMs":300,"fftSize":2048,)"
    R"("minDurationMs":300,"sensitivity":0.699999988079071},"shownTrayNotification":false,)"
    R"("steamvr":{"customActionBinding":"","dashboardClickEnabled":true},)"
    R"("training":{"dataFile":"training_data.bin"},"version":1})";

TEST(SettingsToJson, DefaultConfigGivesTheExactBody) {
    EXPECT_EQ(settingsToJson(core::Config{}).dump(), kDefaultBody);
}

// The device name pattern, device id and last-trained time are never written, so changing them
// leaves the body identical to the default.
TEST(SettingsToJson, LeavesOutTheDeviceAndTheLastTrainedTime) {
    core::Config changed;
    changed.audio.deviceNamePattern = L"Other";
    changed.audio.deviceId = L"{0.0.1}.{abc}";
    changed.training.lastTrainedTimestamp = std::chrono::system_clock::now();
    EXPECT_EQ(settingsToJson(changed).dump(), kDefaultBody);
}

TEST(SettingsToJson, WritesValuesAsTheyAreHeld) {
    core::Config config;
    config.detection.sensitivity = 1.0f;
    // Non-ASCII UTF-8 bytes in the binding must be written as they are, without escaping.
    config.steamvr.customActionBinding = "/actions/main/in/Click\xC3\xA9";
    config.shownTrayNotification = true;
    const std::string body = settingsToJson(config).dump();
    // nlohmann writes a whole-number float as "1.0", not "1".
    EXPECT_NE(body.find(R"("sensitivity":1.0)"), std::string::npos) << body;
    EXPECT_NE(body.find("\"customActionBinding\":\"/actions/main/in/Click\xC3\xA9\""),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(R"("shownTrayNotification":true)"), std::string::npos) << body;
}

TEST(SettingsFromJson, AbsentMembersKeepTheDefaults) {
    core::Config config = settingsFromJson(json::object());
    EXPECT_EQ(config.version, 1);
    EXPECT_EQ(config.detection.fftSize, 2048);
    EXPECT_EQ(config.training.dataFile, "training_data.bin");

    config = settingsFromJson(json::parse(R"({"version":3})"));
    EXPECT_EQ(config.version, 3);
    EXPECT_EQ(config.detection.sensitivity, 0.7f);
}

TEST(SettingsFromJson, SectionOfTheWrongKindIsSkipped) {
    // A detection section that is a number, an array or null is skipped, keeping its defaults,
    // while the audio section is still read.
    for (const char* detection : {"5", "[1,2]", "null"}) {
        const auto config = settingsFromJson(json::parse(
            std::string(R"({"detection":)") + detection + R"(,"audio":{"bufferSizeMs":20}})"));
        EXPECT_EQ(config.detection.minDurationMs, 300) << detection;
        EXPECT_EQ(config.detection.sensitivity, 0.7f) << detection;
        EXPECT_EQ(config.audio.bufferSizeMs, 20) << detection;
    }
}

TEST(SettingsFromJson, TakesValuesWithoutClampingAndIgnoresUnknownMembers) {
    const auto config = settingsFromJson(json::parse(
        R"({"version":true,"audio":{"bufferSizeMs":0,"deviceId":"x"},)"
        R"("detection":{"fftSize":1000,"minDurationMs":250.9,"sensitivity":5,"cooldownMs":false},)"
        R"("steamvr":{"dashboardClickEnabled":false,"customActionBinding":"b"},)"
        R"("training":{"dataFile":"t.bin","lastTrainedTimestamp":5},"other":1})"));
    // A boolean version is ignored and the default 1 stays, while the other values are taken
    // without clamping: 0, 1000 and 5 as given, 250.9 truncated to 250, false as 0. deviceId and
    // lastTrainedTimestamp in the body are not read.
    EXPECT_EQ(config.version, 1);
    EXPECT_EQ(config.audio.bufferSizeMs, 0);
    EXPECT_EQ(config.audio.deviceId, L"");
    EXPECT_EQ(config.detection.fftSize, 1000);
    EXPECT_EQ(config.detection.minDurationMs, 250);
    EXPECT_EQ(config.detection.sensitivity, 5.0f);
    EXPECT_EQ(config.detection.cooldownMs, 0);
    EXPECT_FALSE(config.steamvr.dashboardClickEnabled);
    EXPECT_EQ(config.steamvr.customActionBinding, "b");
    EXPECT_EQ(config.training.dataFile, "t.bin");
    EXPECT_FALSE(config.training.lastTrainedTimestamp);
    EXPECT_EQ(config.audio.deviceNamePattern, L"Korvel");
}

TEST(SettingsFromJson, WrongTypesFailWithTheTypeError) {
    for (const char* document :
         {R"({"steamvr":{"customActionBinding":null}})", R"({"steamvr":{"dashboardClickEnabled":1}})",
          R"({"detection":{"fftSize":"2048"}})", R"({"shownTrayNotification":"no"})", "[1]",
          R"("settings")", "null", "7"}) {
        // Each of these throws json::type_error: a null or numeric flag, a string number, a string
        // flag, and any top-level document that is not an object.
        EXPECT_THROW(settingsFromJson(json::parse(document)), json::type_error) << document;
    }
}

TEST(SettingsFromJson, ReadsBackWhatSettingsToJsonWrote) {
    core::Config config;
    config.version = 4;
    config.audio.bufferSizeMs = 42;
    config.audio.deviceId = L"dropped";
    config.detection.sensitivity = 0.3f;
    config.detection.minDurationMs = 1234;
    config.detection.cooldownMs = 150;
    config.detection.fftSize = 4096;
    config.steamvr.dashboardClickEnabled = false;
    config.steamvr.customActionBinding = "binding";
    config.training.dataFile = "other.bin";
    config.shownTrayNotification = true;

    // Everything except the device id survives the trip; deviceId is not written, so it comes back
    // empty.
    const auto back = settingsFromJson(json::parse(settingsToJson(config).dump()));
    EXPECT_EQ(back.version, 4);
    EXPECT_EQ(back.audio.bufferSizeMs, 42);
    EXPECT_EQ(back.audio.deviceId, L"");
    EXPECT_EQ(back.detection.sensitivity, 0.3f);
    EXPECT_EQ(back.detection.minDurationMs, 1234);
    EXPECT_EQ(back.detection.cooldownMs, 150);
    EXPECT_EQ(back.detection.fftSize, 4096);
    EXPECT_FALSE(back.steamvr.dashboardClickEnabled);
    EXPECT_EQ(back.steamvr.customActionBinding, "binding");
    EXPECT_EQ(back.training.dataFile, "other.bin");
    EXPECT_TRUE(back.shownTrayNotification);
}

}  // namespace
