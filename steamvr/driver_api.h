#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "steamvr/driver_records.h"

namespace quorin::steamvr {

class IDriverApi {
public:
    virtual ~IDriverApi() {}

    virtual ConnectResult connect() = 0;
    virtual void disconnect() = 0;
    virtual bool isConnected() = 0;
    // Offered by the driver's API; the desktop client does not call it.
    virtual bool getStatus() = 0;
    virtual int getPort() = 0;
    virtual std::string getLastError() = 0;
    virtual bool isDetectionActive() = 0;
    virtual std::optional<DriverState> getState() = 0;
    virtual std::optional<core::Config> getSettings() = 0;
    virtual std::optional<std::vector<DeviceInfo>> getDevices() = 0;
    virtual std::optional<TelemetryLevel> getTelemetryLevel() = 0;
    virtual PutSettingsResult putSettings(const core::Config& config) = 0;
    virtual bool clearError() = 0;
    virtual TrainingResult startTraining() = 0;
    virtual std::optional<TrainingProgress> getTrainingProgress() = 0;
    virtual TrainingResult finalizeTraining(bool confirm, std::optional<float> sensitivity,
                                            std::optional<float> threshold) = 0;
    virtual TrainingResult cancelTraining() = 0;
    virtual TrainingResult recomputeThresholds(float sensitivity) = 0;
    virtual std::optional<HealthStatus> getHealth() = 0;
    virtual DebugTriggerResult debugTrigger() = 0;
};

// Called from the UI thread, the connect thread and the reconnect tasks at once; see the two locks
// below.
class DriverApi : public IDriverApi {
public:
    DriverApi(const std::string& host, int portMin, int portMax);
    ~DriverApi() override;

    DriverApi(const DriverApi&) = delete;
    DriverApi& operator=(const DriverApi&) = delete;

    ConnectResult connect() override;
    void disconnect() override;
    bool isConnected() override;
    bool getStatus() override;
    int getPort() override;
    std::string getLastError() override;
    bool isDetectionActive() override;
    std::optional<DriverState> getState() override;
    std::optional<core::Config> getSettings() override;
    std::optional<std::vector<DeviceInfo>> getDevices() override;
    std::optional<TelemetryLevel> getTelemetryLevel() override;
    PutSettingsResult putSettings(const core::Config& config) override;
    bool clearError() override;
    TrainingResult startTraining() override;
    std::optional<TrainingProgress> getTrainingProgress() override;
    TrainingResult finalizeTraining(bool confirm, std::optional<float> sensitivity,
                                    std::optional<float> threshold) override;
    TrainingResult cancelTraining() override;
    TrainingResult recomputeThresholds(float sensitivity) override;
    std::optional<HealthStatus> getHealth() override;
    DebugTriggerResult debugTrigger() override;

private:
    // Holds exchangeMutex for one call, and notes for connect() whether another thread's probe
    // ended while the call waited for it.
    class ExchangeLock {
    public:
        explicit ExchangeLock(DriverApi& api);
        ~ExchangeLock();

        ExchangeLock(const ExchangeLock&) = delete;
        ExchangeLock& operator=(const ExchangeLock&) = delete;

    private:
        DriverApi& api;
    };

    bool ensureConnected();
    // One pass over the ports, with its log lines; connect() decides whether one is needed.
    ConnectResult probe();
    // Writes lastError and, for a request that got no answer, clears connected.
    void recordFailure(const std::string& text, bool connectionLost);
    // The shared steps of the record queries and of the settings and training commands; their
    // routes and the commands' outcome are file-local types of the implementation.
    template <typename Record, typename Route, typename Reader>
    std::optional<Record> query(const Route& route, Reader read);
    template <typename Route, typename BodyMaker>
    auto command(const Route& route, BodyMaker makeBody);

    std::string host;
    int portMin;
    int portMax;
    int port = 0;
    bool connected = false;
    std::string lastError;
    std::chrono::steady_clock::time_point lastDetectionProbe{};
    bool detectionActiveCached = false;
    // exchangeMutex is held for the whole of every call that may talk to the driver, and by
    // disconnect, so that two connects, or a query and a reconnect, take turns instead of
    // interleaving their changes. It is recursive because a request that is not connected yet
    // runs connect() through the interface while it holds the lock. stateMutex guards port,
    // connected and lastError only for the moment they are read or written, never across I/O or
    // a log line: isConnected, getPort and getLastError take it alone, so they answer at once
    // while another thread waits for the driver. Those three members change only with both
    // locks held, so a call that holds exchangeMutex reads them without stateMutex.
    std::recursive_mutex exchangeMutex;
    std::mutex stateMutex;
    // Probes ended so far, read before a call waits for exchangeMutex and changed only with it
    // held; the outcome of the last of them; the count that the outermost call holding the lock
    // read before it waited; and how deep that holder's calls are nested.
    std::atomic<std::uint64_t> probesEnded{0};
    ConnectResult lastProbeOutcome = ConnectResult::NotFound;
    std::uint64_t probesEndedBeforeWait = 0;
    int exchangeDepth = 0;
};

std::unique_ptr<IDriverApi> createDriverApi(const std::string& host, int portMin, int portMax);

}  // namespace quorin::steamvr
