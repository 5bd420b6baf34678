// Drives the running client's window from outside, as the shell, the tray and the keyboard
// would, and tells where it and the notification area are on the screen: the end-to-end
// test calls it with one command.
//
//   client_window_control visible     exit 0 when the window is shown, 1 when hidden
//   client_window_control close       the window's close button
//   client_window_control tray-show   the tray menu's "Show"
//   client_window_control tray-exit   the tray menu's "Exit"
//   client_window_control alt-enter   Alt+Enter pressed and released over the window
//   client_window_control client-rect prints "x y width height" of the window's client area on
//                                     the screen
//   client_window_control tray-rect   the same for the window that shows the tray icons; exit 2
//                                     when there is none
//   client_window_control tray-click  one left click on the tray icon, as the mouse makes it;
//                                     exit 2 when there is no tray icon
//
// Every command exits 2 when no client window exists.

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr WPARAM kTrayShowCommand = 201;
constexpr WPARAM kTrayExitCommand = 203;

void printClientRect(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    std::printf("%ld %ld %ld %ld\n", origin.x, origin.y, client.right - client.left, client.bottom - client.top);
}

// Without a desktop's own notification area, Wine shows the icons in a small window of its own,
// each icon a child window of it.
HWND standaloneTray() { return FindWindowW(L"__winex11_standalone_tray", nullptr); }

// The press and release that a left click over the icon's window gives; the icon's window tells
// the icon's owner, as the shell does.
bool clickTrayIcon() {
    HWND tray = standaloneTray();
    HWND icon = tray != nullptr ? FindWindowExW(tray, nullptr, nullptr, nullptr) : nullptr;
    if (icon == nullptr) {
        return false;
    }
    RECT area{};
    GetClientRect(icon, &area);
    const LPARAM at = MAKELPARAM((area.right - area.left) / 2, (area.bottom - area.top) / 2);
    PostMessageW(icon, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(icon, WM_LBUTTONUP, 0, at);
    return true;
}

// Keyboard messages as a key press delivers them; DXGI looks for Alt+Enter as they leave the queue.
void postAltEnter(HWND window) {
    PostMessageW(window, WM_SYSKEYDOWN, VK_RETURN, static_cast<LPARAM>(KF_ALTDOWN << 16 | 1));
    PostMessageW(window, WM_SYSKEYUP, VK_RETURN, static_cast<LPARAM>((KF_UP | KF_REPEAT | KF_ALTDOWN) << 16 | 1));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr,
                     "usage: client_window_control "
                     "visible|close|tray-show|tray-exit|tray-click|alt-enter|client-rect|tray-rect\n");
        return 3;
    }
    HWND window = FindWindowW(L"QuorinMain", nullptr);
    if (window == nullptr) {
        return 2;
    }
    const char* command = argv[1];
    if (std::strcmp(command, "visible") == 0) {
        return IsWindowVisible(window) ? 0 : 1;
    }
    if (std::strcmp(command, "close") == 0) {
        PostMessageW(window, WM_CLOSE, 0, 0);
    } else if (std::strcmp(command, "tray-show") == 0) {
        PostMessageW(window, WM_COMMAND, kTrayShowCommand, 0);
    } else if (std::strcmp(command, "tray-exit") == 0) {
        PostMessageW(window, WM_COMMAND, kTrayExitCommand, 0);
    } else if (std::strcmp(command, "alt-enter") == 0) {
        postAltEnter(window);
    } else if (std::strcmp(command, "client-rect") == 0) {
        printClientRect(window);
    } else if (std::strcmp(command, "tray-rect") == 0) {
        HWND tray = standaloneTray();
        if (tray == nullptr) {
            return 2;
        }
        printClientRect(tray);
    } else if (std::strcmp(command, "tray-click") == 0) {
        if (!clickTrayIcon()) {
            return 2;
        }
    } else {
        std::fprintf(stderr, "unknown command %s\n", command);
        return 3;
    }
    return 0;
}
