/*
 * Tests the frame pacing helpers. restOfRefresh decides how long to sleep after an iteration,
 * displayRefreshInterval reads the display's refresh period, and FramePacer uses them so each
 * shown iteration lasts about one refresh. The cases show that no sleep happens once the elapsed
 * time is within an eighth of a refresh of the full interval, or beyond it.
 */
#include "client/frame_pacing.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace quorin::apps;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

TEST(RestOfRefresh, SleepsOnlyWhenTheIterationEndedWellBeforeTheRefresh) {
    // At 60 Hz this is 1,000,000,000 / 60 = 16,666,666 ns after integer division.
    const std::chrono::nanoseconds refresh = std::chrono::nanoseconds(1s) / 60;
    const struct {
        const char* name;
        std::chrono::nanoseconds elapsed;
        std::chrono::nanoseconds rest;
    } cases[] = {
        {"present returned at once", 1ms, refresh - 1ms},
        {"nothing elapsed", 0ns, refresh},
        {"half a refresh", refresh / 2, refresh - refresh / 2},
        {"present waited a whole refresh", refresh, 0ns},
        {"present waited, a little early by jitter", refresh - 1ms, 0ns},
        {"an eighth short is still jitter", refresh - refresh / 8, 0ns},
        {"a slow iteration", 3 * refresh, 0ns},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(restOfRefresh(c.elapsed, refresh), c.rest) << c.name;
    }
}

TEST(DisplayRefreshInterval, IsTheSystemsRateOrSixtyHertz) {
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    // Mirrors the expected rule: a failed query, or a reported rate of 0 or 1 Hz, falls back to 60
    // Hz.
    const bool known = EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode) && mode.dmDisplayFrequency > 1;
    const int rate = known ? static_cast<int>(mode.dmDisplayFrequency) : 60;
    EXPECT_EQ(displayRefreshInterval(nullptr), std::chrono::nanoseconds(1s) / rate);
}

// Presents that return at once, as under Xvfb: every shown iteration after the first lasts at
// least one refresh (give or take the jitter allowance), however fast the machine draws.
TEST(FramePacer, ShownIterationsOfAnEarlyPresentLastARefreshEach) {
    FramePacer pacer(nullptr);
    const std::chrono::nanoseconds refresh = displayRefreshInterval(nullptr);
    const int iterations = 20;
    // The first call's length is not bounded, so it runs before timing starts.
    pacer.endShownIteration();
    const auto started = Clock::now();
    for (int i = 0; i < iterations; ++i) pacer.endShownIteration();
    // Allows each iteration the same one-eighth jitter that restOfRefresh tolerates. At 60 Hz, 20
    // iterations must take at least 20 × 14,583,333 ns, about 292 ms.
    EXPECT_GE(Clock::now() - started, iterations * (refresh - refresh / 8));
}

}  // namespace
