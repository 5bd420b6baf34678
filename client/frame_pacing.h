#pragma once

#include <windows.h>

#include <chrono>

// Pacing of the shown main loop where the present does not wait for a vertical blank (vertical
// sync forced off in the graphics settings, an occluded window, a virtual display such as
// Xvfb): there the loop would draw as fast as it can, at several cores' worth of CPU, and run its
// every-40-iterations reconnect check many times a second. UI thread only.

namespace quorin::apps {

inline constexpr int kFallbackRefreshRateHz = 60;

// The refresh interval of the display that shows the window: its rate as the system reports it,
// 60 Hz when the system knows none.
std::chrono::nanoseconds displayRefreshInterval(HWND window);

// How long a shown iteration that has lasted `elapsed` still sleeps to last one refresh interval.
// Nothing when it is within an eighth of the interval of lasting one: a present that waits for
// the vertical blank ends its iterations an interval apart give or take some jitter, and a sleep
// there could only make it miss the next blank.
std::chrono::nanoseconds restOfRefresh(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds refreshInterval);

class FramePacer {
public:
    // The interval comes from the window's display, read again every second so that another
    // monitor or display mode is followed; the read costs a fraction of a millisecond.
    explicit FramePacer(HWND window);

    // Ends a shown iteration, right after its present: sleeps the rest of the refresh interval
    // when the present returned early. The first shown iteration, and one after iterations that
    // drew nothing, does not sleep.
    void endShownIteration();
    // Ends an iteration that drew nothing (hidden to the tray, or no render target).
    void endUndrawnIteration();

private:
    HWND window;
    std::chrono::nanoseconds refreshInterval;
    std::chrono::steady_clock::time_point intervalReadAt;
    // The end of the last shown iteration; empty after one that drew nothing.
    std::chrono::steady_clock::time_point lastShownEnd{};
};

}  // namespace quorin::apps
