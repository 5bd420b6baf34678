// Drives the running client's window from outside, as the shell and the
// tray would: the end-to-end test calls it with one command.
//
//   client_window_control visible   exit 0 when the window is shown, 1 when hidden
//   client_window_control close     the window's close button
//   client_window_control tray-show the tray menu's "Show"
//   client_window_control tray-exit the tray menu's "Exit"
//
// Every command exits 2 when no client window exists.

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr WPARAM kTrayShowCommand = 201;
constexpr WPARAM kTrayExitCommand = 203;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: client_window_control visible|close|tray-show|tray-exit\n");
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
    } else {
        std::fprintf(stderr, "unknown command %s\n", command);
        return 3;
    }
    return 0;
}
