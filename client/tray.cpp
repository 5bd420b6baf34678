/*
 * Keeps the process's notification-area icon. addTrayIcon fills app.nid, adds the icon with the
 * stock application icon, then loads three glyph icons from the resources folder beside the
 * executable into the global trayIcons. computeTrayGlyph turns health and state snapshots into a
 * glyph, and applyTrayGlyph changes the shown icon only when that glyph differs from the last one
 * applied. The balloon functions reuse the same record, and releaseTrayIcons frees the glyphs.
 */
#include "client/tray.h"

#include <pathcch.h>
#include <shlwapi.h>

#include <cwchar>
#include <string>

#include "client/quorin_app.h"
#include "logging/logger.h"
#include "platform/windows/executable_path.h"

namespace quorin::apps {

TrayIcons trayIcons;
std::chrono::steady_clock::time_point lastTriggerSeen{};

namespace {

constexpr DWORD balloonFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;

// An out-of-range value gives nullptr, which applyTrayGlyph treats as nothing to show.
HICON iconOf(const TrayIcons& icons, TrayGlyph glyph) {
    switch (glyph) {
    case TrayGlyph::Armed:
        return icons.armed;
    case TrayGlyph::Triggered:
        return icons.triggered;
    case TrayGlyph::Error:
        return icons.error;
    }
    return nullptr;
}

// Copies at most capacity - 1 characters and always terminates.
template <std::size_t capacity>
void copyBounded(wchar_t (&target)[capacity], const wchar_t* source) {
    const wchar_t* text = source != nullptr ? source : L"";
    std::wcsncpy(target, text, capacity - 1);
    // wcsncpy leaves no terminator when the source fills capacity - 1 or more characters, so the
    // last slot is set explicitly.
    target[capacity - 1] = L'\0';
}

}  // namespace

void addTrayIcon(HWND hwnd) {
    NOTIFYICONDATAW& nid = app.nid;
    // Resetting the whole record drops anything from an earlier use. hWnd with uID 1 identifies
    // the icon to the later NIM_MODIFY and NIM_DELETE calls.
    nid = NOTIFYICONDATAW{};
    nid.cbSize = sizeof(NOTIFYICONDATAW);
    nid.hWnd = hwnd;
    nid.uID = 1;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = WM_TRAY_CALLBACK;
    nid.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    copyBounded(nid.szTip, L"Quorin");
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
        common::warn("Shell_NotifyIconW(NIM_ADD) failed; tray icon may be missing (GetLastError=", GetLastError(),
                     ")");
    }
    // Glyphs are loaded after the add. Any that fail to load leave the stock icon in place,
    // because applyTrayGlyph skips null icons.
    initTrayIcons(GetModuleHandleW(nullptr), trayIcons);
}

void initTrayIcons(HINSTANCE, TrayIcons& icons) {
    // Not limited to MAX_PATH: an executable in a deeper folder would show no glyphs at all.
    platform::ExecutablePath executable = platform::executablePath();
    if (executable.path.empty()) {
        common::warn("initTrayIcons: GetModuleFileNameW failed (GLE=", executable.error, ")");
        return;
    }
    // exeDir is taken before PathRemoveFileSpecW truncates the same buffer in place, so afterwards
    // it reads as the folder: "...\bin\app.exe" becomes "...\bin".
    const wchar_t* exeDir = executable.path.c_str();
    PathRemoveFileSpecW(executable.path.data());

    icons.armed = loadIcon(exeDir, L"resources\\tray_armed.ico");
    icons.triggered = loadIcon(exeDir, L"resources\\tray_triggered.ico");
    icons.error = loadIcon(exeDir, L"resources\\tray_error.ico");

    if (icons.armed == nullptr || icons.triggered == nullptr || icons.error == nullptr) {
        common::warn("initTrayIcons: partial load (armed=", static_cast<const void*>(icons.armed),
                     ", triggered=", static_cast<const void*>(icons.triggered),
                     ", error=", static_cast<const void*>(icons.error), ")");
    }
}

HICON loadIcon(const wchar_t* exeDir, const wchar_t* relPath) {
    // Past MAX_PATH the combined path takes the \\?\ form instead of failing, as PathCombineW would.
    wchar_t* full = nullptr;
    if (FAILED(PathAllocCombine(exeDir, relPath, PATHCCH_ALLOW_LONG_PATHS, &full))) {
        common::warn("initTrayIcons: PathCombineW failed for relPath");
        return nullptr;
    }
    HANDLE image = LoadImageW(nullptr, full, IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
    // Read before LocalFree, which could overwrite the thread's last error. LocalFree releases the
    // buffer that PathAllocCombine allocated.
    const DWORD loadError = GetLastError();
    LocalFree(full);
    if (image == nullptr) {
        common::warn("initTrayIcons: LoadImageW failed (GLE=", loadError, ")");
        return nullptr;
    }
    return static_cast<HICON>(image);
}

// Error conditions are checked first, then triggered, then armed. Example: the driver is loaded,
// there is no error, audio is "ok" and the state is "idle". If the last trigger was seen 100 ms
// ago the result is Triggered; at 400 ms it is Armed. An empty error string counts as no error.
TrayGlyph computeTrayGlyph(const HealthSnapshot& healthSnap, const StateSnapshot& stateSnap,
                           std::chrono::steady_clock::time_point lastTriggerSeen,
                           std::chrono::steady_clock::time_point now) {
    using namespace std::chrono_literals;
    if (!healthSnap.driverLoaded) {
        return TrayGlyph::Error;
    }
    if (stateSnap.driverLastError && !stateSnap.driverLastError->empty()) {
        return TrayGlyph::Error;
    }
    if (stateSnap.audioStatus == "missing" || stateSnap.audioStatus == "permission_denied") {
        return TrayGlyph::Error;
    }
    if (stateSnap.detectionState == "triggered") {
        return TrayGlyph::Triggered;
    }
    // The zero time point means no trigger was ever seen, so it never holds the triggered glyph.
    if (lastTriggerSeen != std::chrono::steady_clock::time_point{} && now - lastTriggerSeen < 300ms) {
        return TrayGlyph::Triggered;
    }
    return TrayGlyph::Armed;
}

void applyTrayGlyph(NOTIFYICONDATAW& nid, TrayIcons& icons, TrayGlyph glyph) {
    // Repeated calls with the same glyph skip the shell. current starts at kNoTrayGlyphYet, so the
    // first call always applies.
    if (static_cast<int>(glyph) == icons.current) {
        return;
    }
    HICON icon = iconOf(icons, glyph);
    if (icon == nullptr) {
        return;
    }
    // uFlags is narrowed to NIF_ICON so that only the icon is modified, then restored for later
    // calls on the record.
    const UINT savedFlags = nid.uFlags;
    nid.uFlags = NIF_ICON;
    nid.hIcon = icon;
    if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) {
        common::warn("applyTrayGlyph: Shell_NotifyIconW(NIM_MODIFY) failed (GLE=", GetLastError(), ")");
    }
    nid.uFlags = savedFlags;
    // current is updated even when the modify failed, so that glyph is not sent again until the
    // glyph changes.
    icons.current = static_cast<int>(glyph);
}

void releaseTrayIcons(TrayIcons& icons) {
    // Each handle is nulled after it is destroyed, so a second call does nothing.
    for (HICON* icon : {&icons.armed, &icons.triggered, &icons.error}) {
        if (*icon != nullptr) {
            DestroyIcon(*icon);
            *icon = nullptr;
        }
    }
}

ProductionShellNotifySeam::ProductionShellNotifySeam(NOTIFYICONDATAW* nid) : nid(nid) {}

ProductionShellNotifySeam::~ProductionShellNotifySeam() = default;

// NIF_INFO is added for this call only. The balloon text is cleared afterwards, so later modifies
// on the record carry no balloon. The result is true only when the shell accepted the call.
bool ProductionShellNotifySeam::showBalloon(const wchar_t* title, const wchar_t* text) {
    const UINT savedFlags = nid->uFlags;
    nid->uFlags |= NIF_INFO;
    copyBounded(nid->szInfoTitle, title);
    copyBounded(nid->szInfo, text);
    nid->dwInfoFlags = balloonFlags;
    const BOOL accepted = Shell_NotifyIconW(NIM_MODIFY, nid);
    nid->uFlags = savedFlags;
    nid->szInfo[0] = L'\0';
    nid->szInfoTitle[0] = L'\0';
    return accepted == TRUE;
}

void first_launch_balloon(IShellNotifySeam* seam, core::IConfigManager* configManager, bool silentLaunch,
                          steamvr::IDriverApi* driver) {
    if (!silentLaunch) {
        return;
    }
    core::Config& config = configManager->config();
    if (config.shownTrayNotification) {
        return;
    }
    const bool shown = seam->showBalloon(L"Quorin", L"Running in the system tray. Click the icon to open.");
    // The flag is set even when the shell declined the balloon, so it is offered at most once. It
    // persists only if the driver accepts the settings; otherwise it lasts for this run.
    config.shownTrayNotification = true;
    if (driver != nullptr) {
        const steamvr::PutSettingsResult result = driver->putSettings(config);
        if (result.status != steamvr::CommandStatus::Ok) {
            common::warn("first_launch_balloon: PUT /settings non-Ok (status=", static_cast<int>(result.status),
                         "); flag still flipped in-memory");
        }
    }
    if (shown) {
        common::info("tray balloon fired (first silent launch)");
    } else {
        common::warn("tray balloon suppressed by Shell (Focus Assist?)");
    }
}

}  // namespace quorin::apps
