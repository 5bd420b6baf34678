/*
 * Measures the refresh interval of the window's display and sleeps the UI loop so that each shown
 * iteration lasts about one interval. FramePacer keeps that interval, reads it again once a
 * second, and remembers when the last shown iteration ended. endUndrawnIteration clears that time
 * so the next shown iteration does not sleep.
 */
#include "client/frame_pacing.h"

#include <thread>

namespace quorin::apps {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRefreshRateReadEvery = std::chrono::seconds(1);

}  // namespace

std::chrono::nanoseconds displayRefreshInterval(HWND window) {
    int rateHz = kFallbackRefreshRateHz;
    MONITORINFOEXW monitor{};
    monitor.cbSize = sizeof(monitor);
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor) &&
        EnumDisplaySettingsW(monitor.szDevice, ENUM_CURRENT_SETTINGS, &mode) &&
        // 0 and 1 stand for the hardware's default rate, which the system does not tell.
        mode.dmDisplayFrequency > 1) {
        rateHz = static_cast<int>(mode.dmDisplayFrequency);
    }
    // Example: at 144 Hz the interval is 1,000,000,000 / 144 = 6,944,444 ns; at the 60 Hz fallback
    // it is 16,666,666 ns.
    return std::chrono::nanoseconds(std::chrono::seconds(1)) / rateHz;
}

std::chrono::nanoseconds restOfRefresh(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds refreshInterval) {
    const std::chrono::nanoseconds rest = refreshInterval - elapsed;
    // Example with a 16,666,666 ns interval, where an eighth is 2,083,333 ns: an iteration of 10
    // ms sleeps 6,666,666 ns. One of 15 ms (rest 1,666,666 ns) sleeps nothing, and so does one
    // longer than the interval, whose rest is negative.
    return rest > refreshInterval / 8 ? rest : std::chrono::nanoseconds::zero();
}

FramePacer::FramePacer(HWND window)
    : window(window), refreshInterval(displayRefreshInterval(window)), intervalReadAt(Clock::now()) {}

void FramePacer::endShownIteration() {
    Clock::time_point now = Clock::now();
    if (now - intervalReadAt >= kRefreshRateReadEvery) {
        refreshInterval = displayRefreshInterval(window);
        intervalReadAt = now;
    }
    // A default time point means no earlier shown iteration, so nothing is measured and only this
    // end time is recorded.
    if (lastShownEnd != Clock::time_point{}) {
        const std::chrono::nanoseconds rest = restOfRefresh(now - lastShownEnd, refreshInterval);
        if (rest > std::chrono::nanoseconds::zero()) {
            std::this_thread::sleep_for(rest);
            // now is read again after the sleep so the next iteration's elapsed time starts where
            // this one really ended.
            now = Clock::now();
        }
    }
    lastShownEnd = now;
}

void FramePacer::endUndrawnIteration() { lastShownEnd = Clock::time_point{}; }

}  // namespace quorin::apps
