/*
 * Tests the JSON readers for driver records: parseIsoTimestamp accepts only one narrow form of
 * time text, and from_json resets every member of a record it reads into.
 */
#include "steamvr/driver_records_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <optional>

using namespace quorin::steamvr;

namespace {

struct TimestampCase {
    const char* text;
    std::optional<std::time_t> expected;
};

// Only a UTC time with whole seconds and a Z is accepted, and text after the Z is ignored; times
// before 1970 or beyond the system clock's nanosecond range are refused.
TEST(ParseIsoTimestamp, AcceptsOnlyWholeSecondsEndingInZ) {
    const TimestampCase cases[] = {
        {"2024-01-02T03:04:05Z", 1704164645},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-01-02T03:04:05Z and more", 1704164645},
        {"2024-01-02T03:04:05", std::nullopt},
        {"2024-01-02T03:04:05.250Z", std::nullopt},
        {"2024-01-02T03:04:05+01:00", std::nullopt},
        {"2024-01-02 03:04:05Z", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        // Past what the system clock's nanosecond count can hold.
        {"2263-01-01T00:00:00Z", std::nullopt},
        {"2999-12-31T23:59:59Z", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& testCase : cases) {
        const auto parsed = parseIsoTimestamp(nlohmann::json(testCase.text));
        if (testCase.expected) {
            ASSERT_TRUE(parsed) << testCase.text;
            EXPECT_EQ(std::chrono::system_clock::to_time_t(*parsed), *testCase.expected)
                << testCase.text;
        } else {
            EXPECT_FALSE(parsed) << testCase.text;
        }
    }
    // Only JSON strings are read, so a number or null gives no time.
    EXPECT_FALSE(parseIsoTimestamp(nlohmann::json(1704164645)));
    EXPECT_FALSE(parseIsoTimestamp(nlohmann::json()));
}

// A record read from an answer holds what the answer says, whatever the record held before.
TEST(DriverRecordsJson, ReadingIntoAUsedRecordKeepsNothingOfIt) {
    DriverState state;
    state.detectionState = "triggered";
    state.lastTriggerAt = std::chrono::system_clock::now();
    state.lastError = "old";
    // Reading an empty object yields the reader's defaults, "idle" and "ok", and clears both
    // optionals, so nothing from the used record survives.
    from_json(nlohmann::json::object(), state);
    EXPECT_EQ(state.detectionState, "idle");
    EXPECT_FALSE(state.lastTriggerAt);
    EXPECT_FALSE(state.lastError);
    EXPECT_EQ(state.audioDeviceState, "ok");

    TrainingProgress progress;
    progress.thresholdsPreview = ThresholdsPreview{};
    progress.thresholdsPreview->spectralProfile.size = 7;
    from_json(nlohmann::json::object(), progress);
    EXPECT_FALSE(progress.thresholdsPreview);

    ThresholdsPreview preview;
    preview.spectralProfile.size = 7;
    // Reading a preview that holds only sensitivity resets the spectral profile, so size returns
    // from 7 to 0.
    from_json(nlohmann::json{{"sensitivity", 0.5}}, preview);
    EXPECT_EQ(preview.sensitivity, 0.5f);
    EXPECT_EQ(preview.spectralProfile.size, 0u);
}

}  // namespace
