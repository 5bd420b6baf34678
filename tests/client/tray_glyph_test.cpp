/*
 * Checks computeTrayGlyph, which picks the tray glyph from health, state and the time the last
 * trigger was seen. Also checks the helpers that apply, keep and release the three tray icons.
 * Glyph cases form a table whose row order shows the rule priority. Icon tests use copies of stock
 * system icons and a NOTIFYICONDATAW for an icon never added to the shell, so every modify call
 * takes its failure path.
 */
#include "client/tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/log_capture.h"

using namespace quorin::apps;
using namespace std::chrono_literals;
using quorin::common::LogLevel;
using Clock = std::chrono::steady_clock;

namespace {

// sinceLastTrigger becomes a time point that far before now; empty becomes the clock's zero time
// point.
struct GlyphCase {
    const char* name;
    bool driverLoaded;
    std::optional<std::string> lastError;
    const char* audioStatus;
    const char* detectionState;
    std::optional<std::chrono::milliseconds> sinceLastTrigger;  // empty: never seen
    TrayGlyph expected;
};

// Error comes first: driver not loaded, a non-empty error, or audio "missing" or
// "permission_denied" in lower case only. Next, the exact state "triggered" gives Triggered.
// Otherwise a trigger seen under 300 ms ago holds Triggered, and 300 ms or more, or none at all,
// gives Armed.
const GlyphCase glyphCases[] = {
    {"driver not loaded", false, std::nullopt, "ok", "triggered", 0ms, TrayGlyph::Error},
    {"driver error", true, std::string("capture failed"), "ok", "triggered", 0ms, TrayGlyph::Error},
    {"present but empty error is no error", true, std::string(""), "ok", "idle", std::nullopt, TrayGlyph::Armed},
    {"audio missing beats triggered", true, std::nullopt, "missing", "triggered", 0ms, TrayGlyph::Error},
    {"permission denied", true, std::nullopt, "permission_denied", "idle", std::nullopt, TrayGlyph::Error},
    {"audio state in capitals is not an error", true, std::nullopt, "MISSING", "idle", std::nullopt,
     TrayGlyph::Armed},
    {"triggered now", true, std::nullopt, "ok", "triggered", std::nullopt, TrayGlyph::Triggered},
    {"Triggered in other case is not", true, std::nullopt, "ok", "Triggered", std::nullopt, TrayGlyph::Armed},
    {"held just after a trigger", true, std::nullopt, "ok", "cooldown", 299ms, TrayGlyph::Triggered},
    {"hold ends at 300 ms", true, std::nullopt, "ok", "cooldown", 300ms, TrayGlyph::Armed},
    {"never triggered", true, std::nullopt, "ok", "detecting", std::nullopt, TrayGlyph::Armed},
};

TEST(TrayGlyphTest, FirstMatchingRuleWins) {
    const Clock::time_point now = Clock::now();
    for (const GlyphCase& c : glyphCases) {
        SCOPED_TRACE(c.name);
        HealthSnapshot health;
        health.driverLoaded = c.driverLoaded;
        StateSnapshot state{c.detectionState, c.lastError, c.audioStatus};
        const Clock::time_point lastTriggerSeen = c.sinceLastTrigger ? now - *c.sinceLastTrigger : Clock::time_point{};
        EXPECT_EQ(computeTrayGlyph(health, state, lastTriggerSeen, now), c.expected);
    }
}

// A zero time read as a real time would look 100 ms old here and hold Triggered; it must still
// read as never.
TEST(TrayGlyphTest, ClockZeroMeansNeverEvenNearTheEpoch) {
    HealthSnapshot health{true, false};
    StateSnapshot state{"idle", std::nullopt, "ok"};
    EXPECT_EQ(computeTrayGlyph(health, state, Clock::time_point{}, Clock::time_point{} + 100ms), TrayGlyph::Armed);
}

// Real icons, so that a modification has something to set.
class TrayIconsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copies, so the test owns handles it may destroy or release.
        icons.armed = CopyIcon(LoadIconA(nullptr, IDI_APPLICATION));
        icons.triggered = CopyIcon(LoadIconA(nullptr, IDI_WARNING));
        icons.error = CopyIcon(LoadIconA(nullptr, IDI_ERROR));
        ASSERT_NE(icons.armed, nullptr);
        ASSERT_NE(icons.triggered, nullptr);
        ASSERT_NE(icons.error, nullptr);
        // An icon that was never added: every modification fails.
        nid.cbSize = sizeof(nid);
        // An ID under which no icon was added.
        nid.uID = 77;
        nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    }
    void TearDown() override { releaseTrayIcons(icons); }

    TrayIcons icons;
    NOTIFYICONDATAW nid{};
};

TEST_F(TrayIconsTest, FirstGlyphIsAppliedArmedIncludedAndTheSameGlyphAgainChangesNothing) {
    // current starts at kNoTrayGlyphYet, so even Armed counts as a change on the first call.
    ASSERT_EQ(icons.current, kNoTrayGlyphYet);
    applyTrayGlyph(nid, icons, TrayGlyph::Armed);
    EXPECT_EQ(nid.hIcon, icons.armed);
    EXPECT_EQ(icons.current, static_cast<int>(TrayGlyph::Armed));

    // Clearing hIcon shows whether the repeat call writes to nid at all.
    nid.hIcon = nullptr;
    quorin::test::LogCapture log;
    applyTrayGlyph(nid, icons, TrayGlyph::Armed);
    EXPECT_EQ(nid.hIcon, nullptr);
    EXPECT_EQ(icons.current, static_cast<int>(TrayGlyph::Armed));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TrayIconsTest, MissingIconKeepsTheCurrentGlyph) {
    // A null handle for the wanted glyph makes applyTrayGlyph leave nid, current and the log
    // untouched.
    DestroyIcon(icons.error);
    icons.error = nullptr;
    quorin::test::LogCapture log;
    applyTrayGlyph(nid, icons, TrayGlyph::Error);
    EXPECT_EQ(icons.current, kNoTrayGlyphYet);
    EXPECT_EQ(nid.hIcon, nullptr);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TrayIconsTest, FailedModificationStillRecordsTheGlyph) {
    quorin::test::LogCapture log;
    // The modify fails, yet current is updated, so a later call with the same glyph does nothing.
    applyTrayGlyph(nid, icons, TrayGlyph::Triggered);
    EXPECT_EQ(icons.current, static_cast<int>(TrayGlyph::Triggered));
    EXPECT_EQ(nid.hIcon, icons.triggered);
    EXPECT_EQ(nid.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP)) << "flags are restored";
    EXPECT_TRUE(log.contains(LogLevel::WARN, "applyTrayGlyph: Shell_NotifyIconW(NIM_MODIFY) failed (GLE="));
}

TEST_F(TrayIconsTest, ReleaseNullsTheIconsAndKeepsCurrent) {
    icons.current = 2;
    releaseTrayIcons(icons);
    EXPECT_EQ(icons.armed, nullptr);
    EXPECT_EQ(icons.triggered, nullptr);
    EXPECT_EQ(icons.error, nullptr);
    EXPECT_EQ(icons.current, 2);
    // A second release on already-null handles must be harmless.
    releaseTrayIcons(icons);
}

TEST_F(TrayIconsTest, RejectedBalloonRestoresTheRecord) {
    // The 100-character title is past szInfoTitle's 64 characters and is rejected. uFlags, text
    // and title are put back, but dwInfoFlags keeps the value the seam wrote.
    ProductionShellNotifySeam seam(&nid);
    const std::wstring longTitle(100, L'T');
    EXPECT_FALSE(seam.showBalloon(longTitle.c_str(), nullptr));
    EXPECT_EQ(nid.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_EQ(nid.szInfo[0], L'\0');
    EXPECT_EQ(nid.szInfoTitle[0], L'\0');
    EXPECT_EQ(nid.dwInfoFlags, static_cast<DWORD>(0x81));
}

}  // namespace
