#pragma once

#include <windows.h>
#include <shellapi.h>

#include <chrono>

#include "client/notices.h"
#include "config/config_manager.h"
#include "steamvr/driver_api.h"

namespace quorin::apps {

enum class TrayGlyph : int {
    Armed = 0,
    Triggered = 1,
    Error = 2,
};

// `TrayIcons::current` before any glyph was applied, so that the first one, armed included, sets
// the icon. Starting at the armed glyph kept the application icon in the tray for as long as
// detection stayed armed.
inline constexpr int kNoTrayGlyphYet = -1;

struct TrayIcons {
    HICON armed = nullptr;
    HICON triggered = nullptr;
    HICON error = nullptr;
    int current = kNoTrayGlyphYet;  // the TrayGlyph last applied
};

// The process's tray icons, zero-initialised.
extern TrayIcons trayIcons;

// Fills app.nid, adds the icon to the notification area and loads the glyphs.
void addTrayIcon(HWND hwnd);
void initTrayIcons(HINSTANCE instance, TrayIcons& icons);
HICON loadIcon(const wchar_t* exeDir, const wchar_t* relPath);

// When pollDriverHealth last saw the detection state "triggered"; the clock's zero means never.
// The tray glyph holds "triggered" for a moment after it. UI thread only.
extern std::chrono::steady_clock::time_point lastTriggerSeen;

TrayGlyph computeTrayGlyph(const HealthSnapshot& healthSnap, const StateSnapshot& stateSnap,
                           std::chrono::steady_clock::time_point lastTriggerSeen,
                           std::chrono::steady_clock::time_point now);
void applyTrayGlyph(NOTIFYICONDATAW& nid, TrayIcons& icons, TrayGlyph glyph);
void releaseTrayIcons(TrayIcons& icons);

class IShellNotifySeam {
public:
    virtual ~IShellNotifySeam() = default;
    virtual bool showBalloon(const wchar_t* title, const wchar_t* text) = 0;
};

// Shows balloons on the registered icon whose record it borrows.
class ProductionShellNotifySeam : public IShellNotifySeam {
public:
    explicit ProductionShellNotifySeam(NOTIFYICONDATAW* nid);
    ~ProductionShellNotifySeam() override;
    bool showBalloon(const wchar_t* title, const wchar_t* text) override;

private:
    NOTIFYICONDATAW* nid;
};

// Offers the one-time "running in the tray" balloon on a silent launch.
void first_launch_balloon(IShellNotifySeam* seam, core::IConfigManager* configManager, bool silentLaunch,
                          steamvr::IDriverApi* driver);

}  // namespace quorin::apps
