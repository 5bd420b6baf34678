/*
 * Checks the pure functions that pick a notice banner from driver health and state, compare client
 * and driver version strings and word the version banner, and the starting values of the shared
 * notice slots. Health inputs go through a table whose row order shows which rule wins when
 * several inputs are bad at once. Banner wording is compared literally, so any change to the texts
 * must be made here too.
 */
#include "client/notices.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace quorin::apps;

namespace {

// Marks rows that expect no banner; it must differ from every BannerKind value.
constexpr int none = -1;

// The four inputs given to computeHealthBanner, then every field of the banner expected.
struct HealthCase {
    const char* name;
    bool driverLoaded;
    const char* audioStatus;
    std::optional<std::string> lastError;
    bool steamvrRuns;
    int kind;  // `none` when no notice is expected
    const char* text;
    const char* actionLabel;
    const char* actionUri;
    bool dismissible;
};

// Priority: a driver that is not loaded outranks audio and error, with an action only while the
// runtime runs. Then a blocked or missing mic outranks the error, then any non-empty error is
// shown as is. Audio states match only in lower case, and an empty error counts as none.
const HealthCase healthCases[] = {
    {"mic blocked wins over an error", true, "permission_denied", std::string("boom"), true, BannerKind::MicBlocked,
     "Mic access blocked", "Open Windows mic settings", "ms-settings:privacy-microphone", true},
    {"mic missing wins over an error", true, "missing", std::string("boom"), false, BannerKind::MicDisconnected,
     "Microphone disconnected -- reconnect to resume detection", "", "", true},
    {"driver error text unchanged", true, "ok", std::string("Audio capture failed: 0x88890004"), true,
     BannerKind::DriverError, "Audio capture failed: 0x88890004", "", "", true},
    {"empty error is no error", true, "ok", std::string(""), true, none, "", "", "", false},
    {"no error, audio ok", true, "ok", std::nullopt, false, none, "", "", "", false},
    {"audio state in other case is not recognised", true, "MISSING", std::nullopt, true, none, "", "", "", false},
    {"other-case audio state lets the error through", true, "Permission_Denied", std::string("e"), true,
     BannerKind::DriverError, "e", "", "", true},
    {"not loaded, SteamVR runs", false, "missing", std::string("boom"), true, BannerKind::DriverNotInstalled,
     "Driver not installed -- run installer or enable in SteamVR", "Open SteamVR", "steam://rungameid/250820", false},
    {"not loaded, no SteamVR", false, "permission_denied", std::string("boom"), false, BannerKind::SteamVrNotRunning,
     "SteamVR not running", "", "", false},
};

TEST(HealthBannerTest, FirstMatchingRuleGivesTheNotice) {
    for (const HealthCase& c : healthCases) {
        SCOPED_TRACE(c.name);
        HealthSnapshot health;
        health.driverLoaded = c.driverLoaded;
        StateSnapshot state;
        // Held fixed here; the next test shows detection state has no effect.
        state.detectionState = "triggered";
        state.audioStatus = c.audioStatus;
        state.driverLastError = c.lastError;

        const std::optional<Banner> banner = computeHealthBanner(health, state, c.steamvrRuns);
        if (c.kind == none) {
            EXPECT_FALSE(banner.has_value());
            continue;
        }
        ASSERT_TRUE(banner.has_value());
        EXPECT_EQ(banner->kind, c.kind);
        EXPECT_EQ(banner->text, c.text);
        EXPECT_EQ(banner->actionLabel, c.actionLabel);
        EXPECT_EQ(banner->actionUri, c.actionUri);
        EXPECT_EQ(banner->dismissible, c.dismissible);
    }
}

TEST(HealthBannerTest, TrainingFlagAndDetectionStateNeverMatter) {
    HealthSnapshot health{true, true};
    // Field order is detection state, last error, audio status.
    StateSnapshot state{"cooldown", std::nullopt, "ok"};
    EXPECT_FALSE(computeHealthBanner(health, state, false).has_value());
    health.driverTrainingActive = false;
    state.detectionState = "";
    EXPECT_FALSE(computeHealthBanner(health, state, false).has_value());
}

// 0 only for identical strings, 2 whenever the driver version is empty (even with an empty
// client), 1 otherwise. There is no trimming, case folding or padding, so "1.6", a trailing space
// or "-RC" against "-rc" all differ.
TEST(VersionTest, CompareVersionsIsExactAndFlagsAnEmptyDriverVersion) {
    struct Case {
        const char* client;
        const char* driver;
        int expected;
    };
    const Case cases[] = {
        {"1.6.0", "", 2},      {"", "", 2},          {"1.6.0", "1.6.0", 0},   {"1.6.0", "1.6", 1},
        {"1.6.0", "1.6.0 ", 1}, {"1.6.0-RC", "1.6.0-rc", 1}, {"", "1.6.0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.client) + " vs " + c.driver);
        EXPECT_EQ(compareVersions(c.client, c.driver), c.expected);
    }
}

// An empty driver version gives the "unknown" wording and any other difference the "mismatch"
// wording.
TEST(VersionTest, VersionBannerTexts) {
    EXPECT_FALSE(computeVersionBanner("1.6.0", "1.6.0").has_value());

    const std::optional<Banner> unknown = computeVersionBanner("1.6.0", "");
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->kind, BannerKind::VersionMismatch);
    EXPECT_EQ(unknown->text, "Driver version unknown -- driver predates this client (v1.6.0). Reinstall recommended.");
    EXPECT_TRUE(unknown->dismissible);
    EXPECT_TRUE(unknown->actionLabel.empty());
    EXPECT_TRUE(unknown->actionUri.empty());

    const std::optional<Banner> mismatch = computeVersionBanner("1.6.0", "1.5.2");
    ASSERT_TRUE(mismatch.has_value());
    EXPECT_EQ(mismatch->kind, BannerKind::VersionMismatch);
    EXPECT_EQ(mismatch->text, "Version mismatch -- driver v1.5.2 vs client v1.6.0. Reinstall recommended.");
    EXPECT_TRUE(mismatch->dismissible);
}

// clientVersion returns a reference to one stored string. The global slots start empty or false,
// which holds only while no earlier test in this process has set them.
TEST(VersionTest, ClientVersionAndStartingSlots) {
    EXPECT_EQ(clientVersion(), "1.6.0");
    EXPECT_EQ(&clientVersion(), &clientVersion());
    EXPECT_FALSE(healthBanner.has_value());
    EXPECT_FALSE(versionBanner.has_value());
    EXPECT_FALSE(versionChecked);
}

}  // namespace
