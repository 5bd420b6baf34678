/*
 * Tests the level meter poller that createLevelMeterPolling builds from a poll callback and a
 * level callback, judging it only by when and how often those callbacks run. Successful polls come
 * about 200 ms apart, while a failed or throwing poll is followed by a 2000 ms wait. Every level
 * reported in these tests is 0.0. Destroying the poller cuts a wait short but lets a running
 * callback finish. Each test records call times under a mutex it shares with the poller's thread,
 * and uses eventually to wait for enough calls before checking.
 */
#include "steamvr/level_meter_polling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace quorin::steamvr;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Written by the poller's thread and read by the test thread, so every access, including
// pollCount, takes the mutex.
struct Recorded {
    std::mutex mutex;
    std::vector<Clock::time_point> polls;
    std::vector<float> levels;

    std::size_t pollCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return polls.size();
    }
};

// Checks the predicate every 5 ms until the limit passes, then checks it once more, so a condition
// met during the last sleep still counts.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return predicate();
}

TEST(LevelMeterPolling, SuccessfulPollsRepeatEvery200Ms) {
    Recorded seen;
    auto poller = createLevelMeterPolling(
        [&] {
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.polls.push_back(Clock::now());
            return true;
        },
        [&](float level) {
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.levels.push_back(level);
        });
    ASSERT_TRUE(eventually([&] { return seen.pollCount() >= 3; }, 2000ms));
    // Stopping the poller first means no callback can push into the vectors while they are read
    // below.
    poller.reset();

    std::lock_guard<std::mutex> lock(seen.mutex);
    // Measures the second gap rather than the first, so any delay before the first poll stays out
    // of it; the 180 to 1000 ms bounds leave room for scheduling jitter around 200 ms.
    const auto gap = seen.polls[2] - seen.polls[1];
    EXPECT_GE(gap, 180ms);
    EXPECT_LT(gap, 1000ms);
    EXPECT_EQ(seen.levels.size(), seen.polls.size());
    for (float level : seen.levels) EXPECT_EQ(level, 0.0f);
}

TEST(LevelMeterPolling, FailedOrThrowingPollsWaitTwoSecondsAndStillReportALevel) {
    // Runs the same checks once with a poll that returns false and once with one that throws; both
    // must behave alike.
    for (const bool throws : {false, true}) {
        Recorded seen;
        auto poller = createLevelMeterPolling(
            [&]() -> bool {
                {
                    std::lock_guard<std::mutex> lock(seen.mutex);
                    seen.polls.push_back(Clock::now());
                }
                if (throws) throw std::runtime_error("poll failed");
                return false;
            },
            [&](float level) {
                std::lock_guard<std::mutex> lock(seen.mutex);
                seen.levels.push_back(level);
                // The level sink throws as well, and neither the timing nor the quick stop below
                // may change because of it.
                throw std::runtime_error("level sink failed");
            });
        ASSERT_TRUE(eventually([&] { return seen.pollCount() >= 1; }, 1000ms));
        std::this_thread::sleep_for(600ms);
        // At a 200 ms pace, 600 ms would have brought about three more polls, so a count of one
        // shows the long wait.
        EXPECT_EQ(seen.pollCount(), 1u) << "the next poll waits 2000 ms";

        const auto destroying = Clock::now();
        poller.reset();
        EXPECT_LT(Clock::now() - destroying, 500ms) << "a stop ends the wait at once";
        std::lock_guard<std::mutex> lock(seen.mutex);
        ASSERT_EQ(seen.levels.size(), 1u);
        EXPECT_EQ(seen.levels[0], 0.0f);
    }
}

// With an empty poll callback a level is still reported once, and no second report comes within
// the test's span.
TEST(LevelMeterPolling, EmptyCallbacksOnlyWait) {
    std::atomic<int> levels{0};
    auto onlyLevels = createLevelMeterPolling({}, [&](float) { ++levels; });
    ASSERT_TRUE(eventually([&] { return levels.load() == 1; }, 1000ms));
    // With both callbacks empty the poller must still start and stop promptly.
    auto neither = createLevelMeterPolling({}, {});
    std::this_thread::sleep_for(100ms);
    const auto destroying = Clock::now();
    neither.reset();
    onlyLevels.reset();
    // Both destructors together must finish within 500 ms, so neither may sleep out its wait.
    EXPECT_LT(Clock::now() - destroying, 500ms);
    EXPECT_EQ(levels.load(), 1);
}

// The poll sleeps 300 ms so that reset arrives while it is still running.
TEST(LevelMeterPolling, DestroyingWaitsForARunningCallback) {
    std::atomic<bool> inPoll{false};
    std::atomic<bool> pollFinished{false};
    auto poller = createLevelMeterPolling(
        [&] {
            inPoll = true;
            std::this_thread::sleep_for(300ms);
            pollFinished = true;
            return true;
        },
        {});
    ASSERT_TRUE(eventually([&] { return inPoll.load(); }, 1000ms));
    poller.reset();
    // reset returns only after the callback has finished, so the atomics it captures by reference
    // are never used after this scope.
    EXPECT_TRUE(pollFinished.load());
}

}  // namespace
