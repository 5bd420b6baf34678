#pragma once

#include <windows.h>

#include <functional>
#include <future>

#include "client/quorin_app.h"

// The pieces of the main loop that run before pollDriverHealth in every iteration: the message
// pump and the reconnect check. UI thread only.

namespace quorin::apps {

inline constexpr int kReconnectEveryShown = 40;
inline constexpr int kReconnectEveryHidden = 100;

// Iterations since the last reconnect check.
extern int frameCounter;

// Dispatches every queued message. A WM_QUIT clears `running`; the messages queued behind it are
// still dispatched.
void drainMessages(QuorinApp& app, MSG& msg);

// True when the future has no task behind it or its task has ended.
bool hasNoPendingWork(const std::future<void>& future);

// Counts one iteration; every kReconnectEveryShown of them (kReconnectEveryHidden while hidden
// to the tray) starts a reconnect of the driver client and a re-initialisation of the VR input
// on std::async tasks, each only when its component is down and no earlier task of its kind is
// still running. The tasks are parameters so that tests can watch and hold them.
void startReconnectsWhenDue(QuorinApp& app, const std::function<void()>& reconnectDriver = reconnectDriverTask,
                            const std::function<void()>& reinitVr = reinitVrTask);

}  // namespace quorin::apps
