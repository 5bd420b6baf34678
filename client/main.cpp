// The program's entry point: wires the log, reads the command line and runs a one-shot mode, or
// becomes the single running client: window, Direct3D 11, Dear ImGui, the application object, the
// tray icon and the main loop, torn down in reverse.
#include "client/command_line.h"
#include "client/command_line_modes.h"
#include "client/frame_pacing.h"
#include "client/main_loop.h"
#include "client/quorin_app.h"
#include "client/tray.h"
#include "client/window.h"
#include "config/config_manager.h"
#include "logging/logger.h"
#include "logging/path_text.h"

#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <windows.h>
#include <shellapi.h>

using namespace quorin;

namespace {

// Beside config.json.
std::filesystem::path chooseLogPath() {
    return core::getConfigDirectory() / L"quorin.log";
}

constexpr const wchar_t* kSingleInstanceMutexName = L"Local\\Quorin_Client_SingleInstance_v1";

// Hands over to the instance that holds the mutex: its window comes to the front unless this start
// was asked to stay in the tray.
void showRunningInstance(bool minimized) {
    if (minimized) return;
    HWND running = FindWindowW(apps::kMainWindowClassName, nullptr);
    if (running == nullptr) return;
    PostMessageW(running, WM_COMMAND, apps::ID_TRAY_SHOW, 0);
    ShowWindow(running, SW_RESTORE);
    SetForegroundWindow(running);
}

int runClient(HINSTANCE hInstance, int nCmdShow, const apps::CommandLineFlags& flags) {
    apps::QuorinApp& app = apps::app;

    // Single instance.
    HANDLE instanceMutex = CreateMutexW(nullptr, TRUE, kSingleInstanceMutexName);
    const DWORD mutexError = GetLastError();
    if (instanceMutex == nullptr) {
        common::error("CreateMutexW failed: ", mutexError);
        return 1;
    }
    if (mutexError == ERROR_ALREADY_EXISTS) {
        showRunningInstance(flags.minimized);
        CloseHandle(instanceMutex);
        return 0;
    }

    // Window.
    WNDCLASSEXW wc{};
    apps::registerMainWindowClass(hInstance, wc);
    app.hwnd = apps::createMainWindow(hInstance);
    if (app.hwnd == nullptr) {
        common::error("CreateWindowW failed: ", GetLastError());
        UnregisterClassW(wc.lpszClassName, wc.hInstance);
        CloseHandle(instanceMutex);
        return 1;
    }

    // Direct3D 11.
    if (!apps::createDeviceD3D(app.hwnd)) {
        apps::cleanupDeviceD3D();
        DestroyWindow(app.hwnd);
        UnregisterClassW(wc.lpszClassName, wc.hInstance);
        CloseHandle(instanceMutex);
        return 1;
    }

    // Dear ImGui.
    apps::setupImGui(app.hwnd);

    // Application object, tray icon and the background start-up work.
    app.initialize();
    apps::addTrayIcon(app.hwnd);
    std::packaged_task<void()> connectTask(apps::connectTask);
    std::packaged_task<void()> vrInitTask(apps::vrInitTask);
    app.driverConnectFuture = connectTask.get_future();
    app.vrInitFuture = vrInitTask.get_future();
    app.connectThread = std::thread(apps::runStartupTasks, std::move(connectTask), std::move(vrInitTask));

    // Shown, or left in the notification area with the first-launch balloon.
    if (flags.minimized) {
        app.hiddenToTray = true;
    } else {
        ShowWindow(app.hwnd, nCmdShow);
        UpdateWindow(app.hwnd);
    }
    if (flags.minimized && app.configManager) {
        apps::ProductionShellNotifySeam shellAdapter(&app.nid);
        apps::first_launch_balloon(&shellAdapter, app.configManager.get(), true, app.driverClient.get());
    }

    // Main loop.
    const float clear_color[4] = {0.1f, 0.1f, 0.1f, 1.0f};
    MSG msg{};
    apps::FramePacer framePacer(app.hwnd);
    while (app.running) {
        apps::drainMessages(app, msg);
        if (!app.running) break;
        if (app.vrInput && app.vrInput->isInitialized()) app.vrInput->pollEvents();
        apps::startReconnectsWhenDue(app);
        app.pollDriverHealth();
        // Hidden, or without a render target to draw into: no frame, and no vertical blank to
        // pace the loop either.
        if (app.hiddenToTray || !apps::renderFrame(clear_color)) {
            framePacer.endUndrawnIteration();
            Sleep(50);
        } else {
            // Without it, a present that does not wait for the vertical blank spins the loop.
            framePacer.endShownIteration();
        }
    }

    // Teardown, in reverse.
    app.shutdown();
    apps::shutdownImGui();
    apps::cleanupDeviceD3D();
    DestroyWindow(app.hwnd);
    UnregisterClassW(wc.lpszClassName, wc.hInstance);
    CloseHandle(instanceMutex);
    return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE /*hPrevInstance*/, LPSTR /*lpCmdLine*/, int nCmdShow) {
    // Wire the logger: standard error first, then the log file beside config.json.
    const std::filesystem::path logPath = chooseLogPath();
    {
        std::vector<std::shared_ptr<common::ILogSink>> sinks;
        sinks.push_back(common::makeStdoutLogSink());
        sinks.push_back(common::makeFileLogSink(logPath));
        common::setLogger(common::makeMultiSinkLogger(std::move(sinks)));
    }
    common::info("Quorin client logger wired (file: ", common::pathToUtf8(logPath), ")");

    // Read the command line.
    apps::CommandLineFlags flags;
    {
        int argc = 0;
        wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
        flags = apps::parseCommandLine(argc, argv);
        if (argv) LocalFree(argv);
    }

    // One-shot modes, before the single-instance guard so they work while the client runs.
    if (flags.registerVrManifest || flags.unregisterVrManifest) return apps::runManifestMode(flags.registerVrManifest);
    if (flags.patchBindings || flags.unpatchBindings) return apps::runBindingsMode(flags.patchBindings);
    if (const int code = apps::runDebugTrigger(); code != -1) return code;

    return runClient(hInstance, nCmdShow, flags);
}
