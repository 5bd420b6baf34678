/*
 * Owns the process's one QuorinApp and runs its lifecycle. initialize loads the configuration,
 * creates the driver client, VR input and manifest registrar, then starts a thread that registers
 * the manifest once the VR runtime is up. The startup and reconnect task functions run on other
 * threads and act on the global app. shutdown runs once: it raises the stop flags, joins the
 * threads and waits on the futures before disconnecting, removing the tray icon and destroying the
 * components.
 */
#include "client/quorin_app.h"

#include <utility>

#include "client/tray.h"
#include "logging/logger.h"

namespace quorin::apps {

QuorinApp app;

namespace {

// Set by the first shutdown call; any later call returns at once, so the joins, waits and resets
// happen a single time.
std::atomic<bool> shutdownDone{false};

const char* connectResultName(steamvr::ConnectResult result) {
    switch (result) {
    case steamvr::ConnectResult::NotFound:
        return "NotFound";
    case steamvr::ConnectResult::Timeout:
        return "Timeout";
    default:
        return "OtherError";
    }
}

const char* registrationResultName(steamvr::RegistrationResult result) {
    switch (result) {
    case steamvr::RegistrationResult::Ok:
        return "Ok";
    case steamvr::RegistrationResult::AddFailed:
        return "AddFailed";
    case steamvr::RegistrationResult::InstallTimeout:
        return "InstallTimeout";
    case steamvr::RegistrationResult::AutoLaunchFailed:
        return "AutoLaunchFailed";
    case steamvr::RegistrationResult::RemoveFailed:
        return "RemoveFailed";
    case steamvr::RegistrationResult::Unavailable:
        return "Unavailable";
    }
    return "Unknown";
}

}  // namespace

bool trainingScreenShows(const std::string& state) {
    return state == "collecting" || state == "computing" || state == "ready";
}

QuorinApp::QuorinApp() = default;

QuorinApp::~QuorinApp() = default;

bool QuorinApp::initialize() {
    configManager = core::createConfigManager();
    configManager->load();
    // Read after load, so the slider starts at the stored duration rather than the header's 300.
    detectionTimeMs = configManager->config().detection.minDurationMs;

    driverClient = steamvr::createDriverApi("127.0.0.1", 27015, 27025);

    vrInput = steamvr::createVRInput();
    vrInput->setEventCallback([this](const steamvr::VREvent& event) { onVrEvent(event); });

    manifestRegistrar = steamvr::createManifestRegistrar();

    // Started last because the loop uses manifestRegistrar and vrInput, both set by this point;
    // initialize always returns true.
    manifestThread = std::thread([this] { manifestRegistrationLoop(); });
    return true;
}

void runManifestRegistrationPasses(steamvr::IManifestRegistrar& registrar,
                                   const std::function<RuntimeWait()>& waitForRuntime,
                                   const std::function<bool()>& pauseBeforeRetry) {
    using steamvr::RegistrationResult;
    // A pass that failed after adding the manifest leaves it installed: ensureRegistered would then
    // answer Ok without auto-launch ever being set, in this run or any later one.
    bool registerInFull = false;
    // Example: the first ready pass gets AutoLaunchFailed from ensureRegistered, so registerInFull
    // turns on. After the pause, the next ready pass calls registerManifest, and an Ok there logs
    // the info line and ends the loop. A NotReady wait skips registration but still pauses.
    // AddFailed, RemoveFailed and Unavailable keep the ensureRegistered call.
    while (true) {
        const RuntimeWait wait = waitForRuntime();
        if (wait == RuntimeWait::Stopped) {
            return;
        }
        if (wait == RuntimeWait::Ready) {
            const RegistrationResult result =
                registerInFull ? registrar.registerManifest() : registrar.ensureRegistered();
            if (registerInFull) {
                if (result == RegistrationResult::Ok) {
                    common::info("manifest registration retried after a failed pass: auto-launch is on");
                } else {
                    common::warn("manifest registration retried after a failed pass and failed again (",
                                 registrationResultName(result), "); trying again later");
                }
            }
            if (result == RegistrationResult::Ok) {
                return;
            }
            if (result == RegistrationResult::AutoLaunchFailed || result == RegistrationResult::InstallTimeout) {
                registerInFull = true;
            }
        }
        if (!pauseBeforeRetry()) {
            return;
        }
    }
}

void QuorinApp::manifestRegistrationLoop() {
    using namespace std::chrono_literals;
    // Polls up to 30 times at 100 ms, about three seconds, for VR input to be initialized. The
    // stop flag is read again after a ready answer, so a stop raised in the meantime still wins.
    const auto waitForRuntime = [this] {
        for (int pass = 0; pass < 30; ++pass) {
            if (manifestThreadStop) {
                break;
            }
            if (vrInput && vrInput->isInitialized()) {
                return manifestThreadStop ? RuntimeWait::Stopped : RuntimeWait::Ready;
            }
            std::this_thread::sleep_for(100ms);
        }
        return manifestThreadStop ? RuntimeWait::Stopped : RuntimeWait::NotReady;
    };
    // Sleeps in one-second steps for up to 30 s, so a stop raised by shutdown ends the wait within
    // about a second and the false return ends the passes.
    const auto pauseBeforeRetry = [this] {
        for (int second = 0; second < 30; ++second) {
            if (manifestThreadStop) {
                break;
            }
            std::this_thread::sleep_for(1s);
        }
        return !manifestThreadStop;
    };
    runManifestRegistrationPasses(*manifestRegistrar, waitForRuntime, pauseBeforeRetry);
}

// Other event types are ignored; a quit request also reaches the window's message loop through
// WM_VR_QUIT.
void QuorinApp::onVrEvent(const steamvr::VREvent& event) {
    if (event.type == steamvr::VREventType::QuitRequested) {
        running = false;
        PostMessageA(hwnd, WM_VR_QUIT, 0, 0);
    }
}

void QuorinApp::shutdown() {
    if (shutdownDone.exchange(true)) {
        return;
    }
    running = false;

    // Each thread is joined before the components it uses are disconnected and reset below.
    manifestThreadStop = true;
    if (manifestThread.joinable()) {
        manifestThread.join();
    }
    // Raised before the join, so a connectTask or vrInitTask that has not started yet returns
    // without touching the components.
    connectThreadStop = true;
    if (connectThread.joinable()) {
        connectThread.join();
    }
    if (driverConnectFuture.valid()) {
        driverConnectFuture.wait();
    }
    if (vrInitFuture.valid()) {
        vrInitFuture.wait();
    }

    if (driverClient) {
        driverClient->disconnect();
    }
    if (vrInput) {
        vrInput->shutdown();
    }

    // cbSize is nonzero only after addTrayIcon filled the record; zeroing it marks the icon as
    // removed.
    if (nid.cbSize != 0) {
        if (!Shell_NotifyIconW(NIM_DELETE, &nid)) {
            common::warn("Shell_NotifyIconW(NIM_DELETE) failed; tray icon may persist until explorer restart "
                         "(GetLastError=",
                         GetLastError(), ")");
        }
        nid.cbSize = 0;
    }
    releaseTrayIcons(trayIcons);

    // The application object outlives the process-wide logger at exit, and
    // what a component logs as it is destroyed then is dropped: destroyed
    // here, its last lines still reach the log.
    manifestRegistrar.reset();
    vrInput.reset();
    driverClient.reset();
    configManager.reset();
}

// Returns without connecting when shutdown has begun or no client exists; a failed connect is only
// logged.
void connectTask() {
    if (app.connectThreadStop || !app.driverClient) {
        return;
    }
    const steamvr::ConnectResult result = app.driverClient->connect();
    if (result != steamvr::ConnectResult::Connected) {
        common::warn("driverClient->connect() returned non-Connected: ", connectResultName(result));
    }
}

void vrInitTask() {
    if (app.connectThreadStop || !app.vrInput) {
        return;
    }
    app.vrInput->initialize();
}

// Runs the connect and then VR init in sequence on the calling thread; calling each packaged task
// readies the future taken from it.
void runStartupTasks(std::packaged_task<void()> connect, std::packaged_task<void()> vrInit) {
    connect();
    vrInit();
}

// Needs driverClient to be set: it checks neither the stop flag nor for a missing client, and logs
// a failure only at debug level.
void reconnectDriverTask() {
    const steamvr::ConnectResult result = app.driverClient->connect();
    if (result != steamvr::ConnectResult::Connected) {
        common::debug("reconnect: connect() returned non-Connected (", connectResultName(result), ")");
    }
}

void reinitVrTask() {
    app.vrInput->initialize();
}

}  // namespace quorin::apps
