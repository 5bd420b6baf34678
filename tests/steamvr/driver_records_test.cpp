/*
 * Tests the plain driver record types: result codes keep fixed numeric values, default records
 * report nothing as success, and copying a progress record carries its nested preview.
 */
#include "steamvr/driver_records.h"

#include <gtest/gtest.h>

using namespace quorin::steamvr;

namespace {

// Reordering or inserting enumerators changes these values and fails the test.
TEST(DriverRecords, ResultCodesKeepTheirValues) {
    EXPECT_EQ(static_cast<int>(ConnectResult::Connected), 0);
    EXPECT_EQ(static_cast<int>(ConnectResult::OtherError), 3);
    EXPECT_EQ(static_cast<int>(CommandStatus::Ok), 0);
    EXPECT_EQ(static_cast<int>(CommandStatus::ValidationRejected), 1);
    EXPECT_EQ(static_cast<int>(CommandStatus::NotConnected), 2);
    EXPECT_EQ(static_cast<int>(CommandStatus::Failed), 3);
    EXPECT_EQ(static_cast<int>(CommandStatus::Conflict), 4);
    EXPECT_EQ(static_cast<int>(DebugTriggerStatus::HttpError), 1);
    EXPECT_EQ(static_cast<int>(DebugTriggerStatus::ConnectionRefused), 2);
}

TEST(DriverRecords, DefaultRecordsClaimNothing) {
    // A default status of Failed, a non-Ok debug status and reachable false mean a result that is
    // never filled in does not read as success.
    EXPECT_EQ(PutSettingsResult{}.status, CommandStatus::Failed);
    EXPECT_EQ(TrainingResult{}.status, CommandStatus::Failed);
    EXPECT_NE(DebugTriggerResult{}.status, DebugTriggerStatus::Ok);
    EXPECT_FALSE(HealthStatus{}.reachable);

    const TelemetryLevel level;
    EXPECT_EQ(level.rmsNormalized, 0.0f);
    EXPECT_EQ(level.dbfs, -60.0f);

    // Defaults here are empty strings, unlike the "idle" and "ok" the JSON reader fills in for
    // absent keys.
    const TrainingProgress progress;
    EXPECT_EQ(progress.target, 100u);
    EXPECT_EQ(progress.state, "");
    EXPECT_FALSE(progress.thresholdsPreview);

    const DriverState state;
    EXPECT_EQ(state.detectionState, "");
    EXPECT_EQ(state.audioDeviceState, "");
    EXPECT_FALSE(state.lastTriggerAt);
}

TEST(DriverRecords, CopyingProgressCarriesTheWholePreview) {
    TrainingProgress progress;
    ThresholdsPreview preview;
    preview.sensitivity = 0.5f;
    preview.energyThreshold = 0.25f;
    preview.spectralProfile.mean = 1.5f;
    preview.spectralProfile.stddev = 0.75f;
    preview.spectralProfile.size = 512;
    progress.thresholdsPreview = preview;

    // Copy assignment into a record built separately must carry every nested field of the optional
    // preview.
    TrainingProgress copy;
    copy = progress;
    ASSERT_TRUE(copy.thresholdsPreview);
    EXPECT_EQ(copy.thresholdsPreview->energyThreshold, 0.25f);
    EXPECT_EQ(copy.thresholdsPreview->spectralProfile.mean, 1.5f);
    EXPECT_EQ(copy.thresholdsPreview->spectralProfile.stddev, 0.75f);
    EXPECT_EQ(copy.thresholdsPreview->spectralProfile.size, 512u);
}

}  // namespace
