/*
 * Holds the per-iteration helpers of the main loop: one drains the Windows message queue, and one
 * keeps a counter that, every so many iterations, starts background reconnect tasks for the driver
 * client and the VR input.
 */
#include "client/main_loop.h"

#include <chrono>

namespace quorin::apps {

// Persists across calls and goes back to zero each time the threshold is reached.
int frameCounter = 0;

void drainMessages(QuorinApp& app, MSG& msg) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            app.running = false;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

bool hasNoPendingWork(const std::future<void>& future) {
    return !future.valid() || future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void startReconnectsWhenDue(QuorinApp& app, const std::function<void()>& reconnectDriver,
                            const std::function<void()>& reinitVr) {
    ++frameCounter;
    // Example: while shown, the 40th call reaches 40, runs the check and restarts the count; while
    // hidden to the tray, it takes 100 calls.
    if (frameCounter < (app.hiddenToTray ? kReconnectEveryHidden : kReconnectEveryShown)) {
        return;
    }
    frameCounter = 0;
    // A new std::async future replaces the old one only when the old one is invalid or ready, so
    // replacing it never waits on a running task.
    if (app.driverClient && !app.driverClient->isConnected() && hasNoPendingWork(app.driverConnectFuture)) {
        app.driverConnectFuture = std::async(std::launch::async, reconnectDriver);
    }
    if (app.vrInput && !app.vrInput->isInitialized() && hasNoPendingWork(app.vrInitFuture)) {
        app.vrInitFuture = std::async(std::launch::async, reinitVr);
    }
}

}  // namespace quorin::apps
