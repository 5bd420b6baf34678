/*
 * Checks the Config record's default values, the size and copyability of its detection section,
 * and that a copy keeps the optional last-trained time.
 */
#include "config/config.h"

#include <bit>
#include <chrono>
#include <cstdint>
#include <type_traits>

#include <gtest/gtest.h>

namespace quorin::core {
namespace {

using namespace std::chrono_literals;

TEST(ConfigRecord, DefaultsAreTheDocumentedOnes) {
    const Config config;
    EXPECT_EQ(config.version, 1);
    EXPECT_EQ(config.audio.deviceNamePattern, L"Korvel");
    EXPECT_TRUE(config.audio.deviceId.empty());
    EXPECT_EQ(config.audio.bufferSizeMs, 10);
    // Comparing the float's bit pattern pins the exact stored value, so any change to the default,
    // however small, fails here where a tolerant float compare could pass.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(config.detection.sensitivity), 0x3F333333u);
    EXPECT_EQ(config.detection.minDurationMs, 300);
    EXPECT_EQ(config.detection.cooldownMs, 300);
    EXPECT_EQ(config.detection.fftSize, 2048);
    EXPECT_TRUE(config.steamvr.dashboardClickEnabled);
    EXPECT_TRUE(config.steamvr.customActionBinding.empty());
    EXPECT_EQ(config.training.dataFile, "training_data.bin");
    EXPECT_FALSE(config.training.lastTrainedTimestamp.has_value());
    EXPECT_FALSE(config.shownTrayNotification);
}

TEST(ConfigRecord, DetectionSectionIsFourTriviallyCopyableWords) {
    EXPECT_TRUE(std::is_trivially_copyable_v<DetectionConfig>);
    // Four 32-bit words leaves no room for padding or extra members, and being trivially copyable
    // lets the section be copied as raw bytes.
    EXPECT_EQ(sizeof(DetectionConfig), 4 * sizeof(std::uint32_t));
}

TEST(ConfigRecord, CopiesCarryTheLastTrainedTime) {
    Config original;
    const auto trained = std::chrono::system_clock::time_point(1700000000s);
    original.training.lastTrainedTimestamp = trained;

    const Config copy = original;
    ASSERT_TRUE(copy.training.lastTrainedTimestamp.has_value());
    EXPECT_EQ(*copy.training.lastTrainedTimestamp, trained);
}

}  // namespace
}  // namespace quorin::core
