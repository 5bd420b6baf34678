/*
 * Runs poll and then onLevel in a loop on a worker thread. Each round ends with a
 * condition-variable wait, and the destructor cuts that wait short by setting stop under the
 * mutex. The constructor starts the thread and the destructor joins it, so no callback runs after
 * destruction returns.
 */
#include "steamvr/level_meter_polling.h"

#include <chrono>
#include <utility>

namespace quorin::steamvr {

LevelMeterPollingImpl::LevelMeterPollingImpl(std::function<bool()> poll,
                                             std::function<void(float)> onLevel)
    : poll(std::move(poll)), onLevel(std::move(onLevel)) {
    // Started in the body: worker is declared before the mutex and the condition variable that
    // run() uses, so it must not run until they are built.
    worker = std::thread(&LevelMeterPollingImpl::run, this);
}

LevelMeterPollingImpl::~LevelMeterPollingImpl() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Setting stop under the mutex means run() cannot check the predicate and then start
        // waiting without seeing the change.
        stop = true;
    }
    cv.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

void LevelMeterPollingImpl::run() {
    for (;;) {
        bool polled = false;
        if (poll) {
            try {
                polled = poll();
            } catch (...) {
                polled = false;
            }
        }
        if (onLevel) {
            try {
                // onLevel gets 0.0f every round, whatever poll returned. Its exceptions are
                // swallowed so the thread keeps running.
                onLevel(0.0f);
            } catch (...) {
            }
        }
        const auto interval = polled ? std::chrono::milliseconds(200) : std::chrono::milliseconds(2000);
        std::unique_lock<std::mutex> lock(mutex);
        // If stop was set while poll ran, the predicate is already true and run() returns without
        // waiting. Spurious wakeups only recheck stop.
        if (cv.wait_for(lock, interval, [this] { return stop; })) {
            return;
        }
    }
}

std::unique_ptr<ILevelMeterPolling> createLevelMeterPolling(std::function<bool()> poll,
                                                            std::function<void(float)> onLevel) {
    return std::make_unique<LevelMeterPollingImpl>(std::move(poll), std::move(onLevel));
}

}  // namespace quorin::steamvr
