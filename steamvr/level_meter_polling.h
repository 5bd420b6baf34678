#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quorin::steamvr {

// Offered by the driver link; the desktop client does not create one.
class ILevelMeterPolling {
public:
    virtual ~ILevelMeterPolling() {}
};

// Calls poll, then onLevel, on a thread of its own; waits 200 ms after a successful poll and
// 2000 ms after a failed one, until it is destroyed. Must not be destroyed from a callback.
class LevelMeterPollingImpl : public ILevelMeterPolling {
public:
    LevelMeterPollingImpl(std::function<bool()> poll, std::function<void(float)> onLevel);
    ~LevelMeterPollingImpl() override;

    LevelMeterPollingImpl(const LevelMeterPollingImpl&) = delete;
    LevelMeterPollingImpl& operator=(const LevelMeterPollingImpl&) = delete;

private:
    void run();

    std::function<bool()> poll;
    std::function<void(float)> onLevel;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
};

std::unique_ptr<ILevelMeterPolling> createLevelMeterPolling(std::function<bool()> poll,
                                                            std::function<void(float)> onLevel);

}  // namespace quorin::steamvr
