#pragma once

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_manager.h"
#include "steamvr/driver_api.h"
#include "steamvr/driver_records.h"
#include "steamvr/manifest_registrar.h"
#include "steamvr/vr_input.h"

namespace quorin::apps {

// Message and command identifiers shared by the window procedure, the tray
// icon and the VR quit callback.
constexpr UINT WM_TRAY_CALLBACK = WM_USER + 1;
constexpr UINT WM_VR_QUIT = WM_USER + 2;
constexpr UINT ID_TRAY_SHOW = 201;
constexpr UINT ID_TRAY_EXIT = 203;

// The training run that the window shows.
struct TrainingUiState {
    bool active = false;
    steamvr::TrainingProgress progress;
    std::string statusMessage;
    std::chrono::steady_clock::time_point statusUntil{};
    float recomputeSensitivity = 0.5f;
};

// How often a shown run's progress is asked for while the window is visible.
inline constexpr std::chrono::milliseconds trainingPollInterval{200};

// Whether the training screen has something to draw for a run in this progress state
// ("collecting", "computing", "ready"); any other state counts as no run to show.
bool trainingScreenShows(const std::string& state);

class QuorinApp {
public:
    QuorinApp();
    ~QuorinApp();

    QuorinApp(const QuorinApp&) = delete;
    QuorinApp& operator=(const QuorinApp&) = delete;
    QuorinApp(QuorinApp&&) = delete;
    QuorinApp& operator=(QuorinApp&&) = delete;

    bool initialize();
    void shutdown();
    void pollDriverHealth();
    void renderUi();

    void manifestRegistrationLoop();
    void onVrEvent(const steamvr::VREvent& event);

    std::unique_ptr<steamvr::IVRInput> vrInput;
    std::unique_ptr<core::IConfigManager> configManager;
    std::unique_ptr<steamvr::IDriverApi> driverClient;
    std::atomic<bool> running{true};
    std::atomic<bool> profileLoaded{false};
    int detectionTimeMs = 300;
    HWND hwnd = nullptr;
    NOTIFYICONDATAW nid{};
    bool hiddenToTray = false;
    std::unique_ptr<steamvr::IManifestRegistrar> manifestRegistrar;
    std::thread manifestThread;
    std::atomic<bool> manifestThreadStop{false};
    std::thread connectThread;
    std::atomic<bool> connectThreadStop{false};
    std::future<void> driverConnectFuture;
    std::future<void> vrInitFuture;
    std::atomic<bool> driverLoaded{false};
    std::atomic<bool> steamvrRunning{false};
    std::string detectionState = "idle";
    std::optional<std::chrono::system_clock::time_point> lastTriggerTime;
    std::optional<std::string> driverLastError;
    std::string audioStatus = "ok";
    std::mutex stateMutex;
    std::atomic<float> inputLevelDb{-60.0f};
    std::atomic<float> inputLevelNormalized{0.0f};
    std::vector<steamvr::DeviceInfo> audioDevices;
    std::mutex devicesMutex;
    bool devicesLoaded = false;
    std::chrono::steady_clock::time_point lastStatePoll{};
    std::chrono::steady_clock::time_point lastLevelPoll{};
    std::chrono::steady_clock::time_point lastHealthProbe{};
    std::chrono::steady_clock::time_point lastTrainingPoll{};
    std::string invalidField;
    std::string invalidMessage;
    std::chrono::steady_clock::time_point invalidUntil{};
    std::atomic<bool> driverAudioEnabled{false};
    std::atomic<bool> driverTrainingActive{false};
    TrainingUiState trainingUi;
};

// What the wait for the VR runtime before a registration pass found.
enum class RuntimeWait { Ready, NotReady, Stopped };

// The passes of the manifest-registration loop: each waits for the runtime, registers when it is
// ready and ends the loop on Ok; otherwise `pauseBeforeRetry` runs before the next pass, and its
// false ends the loop. The application's thread supplies its timed waits; tests supply their own.
void runManifestRegistrationPasses(steamvr::IManifestRegistrar& registrar,
                                   const std::function<RuntimeWait()>& waitForRuntime,
                                   const std::function<bool()>& pauseBeforeRetry);

// The one application object of the process.
extern QuorinApp app;

// Background bodies that act on `app`. WinMain wraps the first two in
// packaged tasks and hands them to runStartupTasks on the connect thread;
// the main loop starts the reconnect tasks with std::async.
void connectTask();
void vrInitTask();
void runStartupTasks(std::packaged_task<void()> connect, std::packaged_task<void()> vrInit);
void reconnectDriverTask();
void reinitVrTask();

}  // namespace quorin::apps
