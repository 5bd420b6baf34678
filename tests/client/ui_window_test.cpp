/*
 * Exercises the client's main window procedure on one real window created for the whole suite.
 * Each test sends messages with SendMessageW, which runs the procedure before returning, and then
 * checks the process-wide app object, the tray-icon globals and the Direct3D globals. The window,
 * its class and that state are shared by every test, so SetUp restores app.running, and tests that
 * create a device or register an icon release it before they end. scriptedCreateDevice stands in
 * for device creation, so each driver type can be given a chosen answer.
 */
#include "client/quorin_app.h"
#include "client/tray.h"
#include "client/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace quorin::apps;

namespace {

// One real, never shown "QuorinMain" window for the whole test program; the window procedure acts
// on the process-wide application object, as in the client.
class MainWindowTest : public ::testing::Test {
protected:
    // Registration and creation happen once; app.hwnd is set because the procedure acts on the
    // window recorded in app.
    static void SetUpTestSuite() {
        registerMainWindowClass(GetModuleHandleW(nullptr), windowClass);
        window = createMainWindow(GetModuleHandleW(nullptr));
        app.hwnd = window;
    }

    static void TearDownTestSuite() {
        // The swap chain is released before the window it was created for is destroyed.
        cleanupDeviceD3D();
        DestroyWindow(window);
        UnregisterClassW(windowClass.lpszClassName, windowClass.hInstance);
        app.hwnd = nullptr;
    }

    void SetUp() override {
        // If suite setup failed, every test stops here instead of sending messages to a null
        // window.
        ASSERT_NE(window, nullptr);
        // Tests that exit clear running, so each test starts with it true.
        app.running = true;
    }

    void TearDown() override { app.running = true; }

    // A visible window with hiddenToTray false is the starting state that the hiding cases expect.
    void showWindow() {
        ShowWindow(window, SW_SHOW);
        app.hiddenToTray = false;
    }

    static WNDCLASSEXW windowClass;
    static HWND window;
};

WNDCLASSEXW MainWindowTest::windowClass{};
HWND MainWindowTest::window = nullptr;

// One message that should hide the window; name labels failures.
struct HidingMessage {
    const char* name;
    UINT message;
    WPARAM wParam;
};

TEST_F(MainWindowTest, CloseAndMinimiseHideToTheTrayWithoutEndingTheWindow) {
    // The third case sets low bits on top of SC_MINIMIZE, so the procedure has to recognise the
    // minimise command with them present.
    const HidingMessage cases[] = {
        {"close button", WM_CLOSE, 0},
        {"minimise command", WM_SYSCOMMAND, SC_MINIMIZE},
        {"minimise command with mouse bits", WM_SYSCOMMAND, SC_MINIMIZE | 0x2},
        {"minimised size", WM_SIZE, SIZE_MINIMIZED},
    };
    // Each case starts from a shown window and then checks that the window was hidden, not
    // destroyed and not minimised, and that the loop keeps running.
    for (const HidingMessage& hiding : cases) {
        showWindow();
        ASSERT_TRUE(IsWindowVisible(window)) << hiding.name;
        SendMessageW(window, hiding.message, hiding.wParam, 0);
        EXPECT_FALSE(IsWindowVisible(window)) << hiding.name;
        EXPECT_TRUE(app.hiddenToTray) << hiding.name;
        EXPECT_TRUE(IsWindow(window)) << hiding.name;
        EXPECT_FALSE(IsIconic(window)) << hiding.name;
        EXPECT_TRUE(app.running) << hiding.name;
    }
}

TEST_F(MainWindowTest, TrayClickDoubleClickShowAndSecondInstanceCommandShowTheWindow) {
    struct Showing {
        const char* name;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    // For tray callbacks, the lParam carries the mouse message, which is how these cases pick a
    // single click or a double-click.
    const Showing cases[] = {
        {"tray single click", WM_TRAY_CALLBACK, 0, WM_LBUTTONUP},
        {"tray double-click", WM_TRAY_CALLBACK, 0, WM_LBUTTONDBLCLK},
        {"menu Show or second instance", WM_COMMAND, ID_TRAY_SHOW, 0},
    };
    for (const Showing& showing : cases) {
        // WM_CLOSE puts the window in the tray first, so each case shows it from hidden.
        SendMessageW(window, WM_CLOSE, 0, 0);
        ASSERT_TRUE(app.hiddenToTray);
        SendMessageW(window, showing.message, showing.wParam, showing.lParam);
        EXPECT_TRUE(IsWindowVisible(window)) << showing.name;
        EXPECT_FALSE(app.hiddenToTray) << showing.name;
    }
}

// A pointer move, a button press and a command id the test treats as unknown must all leave the
// window hidden and the loop running.
TEST_F(MainWindowTest, PointerOverTheTrayIconAndUnknownCommandsChangeNothing) {
    SendMessageW(window, WM_CLOSE, 0, 0);
    SendMessageW(window, WM_TRAY_CALLBACK, 0, WM_MOUSEMOVE);
    SendMessageW(window, WM_TRAY_CALLBACK, 0, WM_LBUTTONDOWN);
    SendMessageW(window, WM_COMMAND, 202, 0);
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_TRUE(app.hiddenToTray);
    EXPECT_TRUE(app.running);
}

// Both messages end the loop by clearing app.running while the window still exists.
TEST_F(MainWindowTest, TrayExitAndSteamVrQuitEndTheLoopButKeepTheWindow) {
    SendMessageW(window, WM_COMMAND, ID_TRAY_EXIT, 0);
    EXPECT_FALSE(app.running);
    EXPECT_TRUE(IsWindow(window));

    // Reset between the two checks, so the second message has to clear running by itself.
    app.running = true;
    SendMessageW(window, WM_VR_QUIT, 0, 0);
    EXPECT_FALSE(app.running);
    EXPECT_TRUE(IsWindow(window));
}

TEST_F(MainWindowTest, RightClickOnTheTrayIconOpensTheShowAndExitMenu) {
    // The menu runs modally inside the window procedure; a second thread reads it and closes it.
    std::vector<std::pair<UINT, std::wstring>> items;
    // Polls for the menu's window every 50 ms, up to 100 tries; if it never appears, the thread
    // returns with items empty and the comparison fails.
    std::thread reader([&items] {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (HWND menuWindow = FindWindowW(L"#32768", nullptr)) {
                // MN_GETHMENU asks the menu window for its menu handle, so each item's id and text
                // can be read by position; texts longer than 31 characters would be cut.
                HMENU menu = reinterpret_cast<HMENU>(SendMessageW(menuWindow, MN_GETHMENU, 0, 0));
                for (int index = 0; index < GetMenuItemCount(menu); ++index) {
                    wchar_t text[32] = {};
                    GetMenuStringW(menu, index, text, 32, MF_BYPOSITION);
                    items.emplace_back(GetMenuItemID(menu, index), text);
                }
                // Escape closes the menu without a choice, which lets the SendMessageW below
                // return.
                PostMessageW(menuWindow, WM_KEYDOWN, VK_ESCAPE, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // This call blocks until the menu closes, which is why the reader runs on its own thread.
    SendMessageW(window, WM_TRAY_CALLBACK, 0, WM_RBUTTONUP);
    reader.join();
    const std::vector<std::pair<UINT, std::wstring>> expected = {{ID_TRAY_SHOW, L"Show"}, {ID_TRAY_EXIT, L"Exit"}};
    EXPECT_EQ(items, expected);
    EXPECT_TRUE(app.running) << "closing the menu chooses nothing";
}

TEST_F(MainWindowTest, ExitChosenInTheTrayMenuEndsTheLoop) {
    std::thread chooser([] {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (HWND menuWindow = FindWindowW(L"#32768", nullptr)) {
                // From no selection, the first Down highlights Show and the second highlights
                // Exit; Return chooses it.
                for (WPARAM key : {VK_DOWN, VK_DOWN, VK_RETURN}) PostMessageW(menuWindow, WM_KEYDOWN, key, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    SendMessageW(window, WM_TRAY_CALLBACK, 0, WM_RBUTTONUP);
    chooser.join();
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    EXPECT_FALSE(app.running);
    EXPECT_TRUE(IsWindow(window));
}

TEST_F(MainWindowTest, ShellRestartReaddsARegisteredIconAndFlipsTheCurrentGlyph) {
    // The shell broadcasts this registered message when the taskbar is recreated; zero would mean
    // registration failed.
    const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    ASSERT_NE(taskbarCreated, 0u);

    // With an empty nid no icon counts as registered, so the handler must return 0 and leave the
    // glyph as it was.
    app.nid = {};
    trayIcons.current = static_cast<int>(TrayGlyph::Triggered);
    EXPECT_EQ(SendMessageW(window, taskbarCreated, 0, 0), 0);
    EXPECT_EQ(trayIcons.current, static_cast<int>(TrayGlyph::Triggered)) << "no icon registered: nothing to do";

    // Fills in a real icon registration for this window so that the handler re-adds it to the
    // shell.
    app.nid.cbSize = sizeof(NOTIFYICONDATAW);
    app.nid.hWnd = window;
    app.nid.uID = 1;
    app.nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    app.nid.uCallbackMessage = WM_TRAY_CALLBACK;
    app.nid.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    // Each row gives the glyph index before the message and after it: Triggered and Error become
    // Armed, Armed becomes Error, and the no-glyph marker stays unchanged.
    const struct {
        int before;
        int after;
    } flips[] = {
        {static_cast<int>(TrayGlyph::Triggered), static_cast<int>(TrayGlyph::Armed)},
        {static_cast<int>(TrayGlyph::Error), static_cast<int>(TrayGlyph::Armed)},
        {static_cast<int>(TrayGlyph::Armed), static_cast<int>(TrayGlyph::Error)},
        // No glyph applied yet: whichever comes first must still be applied.
        {kNoTrayGlyphYet, kNoTrayGlyphYet},
    };
    for (const auto& flip : flips) {
        trayIcons.current = flip.before;
        EXPECT_EQ(SendMessageW(window, taskbarCreated, 0, 0), 0);
        EXPECT_EQ(trayIcons.current, flip.after);
    }
    // Removes the icon the handler added and resets both globals, because they outlive this test.
    Shell_NotifyIconW(NIM_DELETE, &app.nid);
    app.nid = {};
    trayIcons = TrayIcons{};
}

TEST_F(MainWindowTest, SizeMessageBeforeTheDeviceExistsChangesNothing) {
    // Stops the test if an earlier one left a device behind; WM_SIZE must then create neither a
    // device nor a render target and must not change visibility.
    ASSERT_EQ(d3dDevice, nullptr);
    showWindow();
    EXPECT_EQ(SendMessageW(window, WM_SIZE, SIZE_RESTORED, MAKELPARAM(400, 300)), 0);
    EXPECT_EQ(d3dDevice, nullptr);
    EXPECT_EQ(mainRenderTargetView, nullptr);
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_FALSE(app.hiddenToTray);
}

// Records the driver types asked for and answers hardware requests with a chosen result; WARP
// requests go to the real runtime unless told otherwise.
std::vector<D3D_DRIVER_TYPE> requestedDriverTypes;
HRESULT hardwareAnswer = S_OK;
HRESULT warpAnswer = S_OK;

// Any answer other than S_OK, success codes such as S_FALSE included, is returned without calling
// the runtime, so chain, device, obtained and context stay as the caller passed them.
HRESULT WINAPI scriptedCreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE type, HMODULE software, UINT flags,
                                    const D3D_FEATURE_LEVEL* levels, UINT levelCount, UINT sdkVersion,
                                    const DXGI_SWAP_CHAIN_DESC* desc, IDXGISwapChain** chain, ID3D11Device** device,
                                    D3D_FEATURE_LEVEL* obtained, ID3D11DeviceContext** context) {
    requestedDriverTypes.push_back(type);
    const HRESULT scripted = type == D3D_DRIVER_TYPE_HARDWARE ? hardwareAnswer : warpAnswer;
    if (scripted != S_OK) return scripted;
    return D3D11CreateDeviceAndSwapChain(adapter, type, software, flags, levels, levelCount, sdkVersion, desc, chain,
                                         device, obtained, context);
}

TEST_F(MainWindowTest, DeviceRenderTargetResizeAndRelease) {
    ASSERT_TRUE(createDeviceD3D(window));
    EXPECT_NE(d3dDevice, nullptr);
    EXPECT_NE(d3dDeviceContext, nullptr);
    EXPECT_NE(swapChain, nullptr);
    ASSERT_NE(mainRenderTargetView, nullptr);

    showWindow();
    // A restored size makes the procedure resize the swap chain buffers to 300 by 200 and recreate
    // the render target view.
    SendMessageW(window, WM_SIZE, SIZE_RESTORED, MAKELPARAM(300, 200));
    ASSERT_NE(mainRenderTargetView, nullptr);
    DXGI_SWAP_CHAIN_DESC desc{};
    swapChain->GetDesc(&desc);
    EXPECT_EQ(desc.BufferDesc.Width, 300u);
    EXPECT_EQ(desc.BufferDesc.Height, 200u);

    // Without a render target the frame draws nothing and says so, instead of clearing a null view.
    cleanupRenderTarget();
    const float clear[4] = {0.1f, 0.1f, 0.1f, 1.0f};
    EXPECT_FALSE(renderFrame(clear));

    cleanupDeviceD3D();
    EXPECT_EQ(d3dDevice, nullptr);
    EXPECT_EQ(d3dDeviceContext, nullptr);
    EXPECT_EQ(swapChain, nullptr);
    EXPECT_EQ(mainRenderTargetView, nullptr);
    // Runs cleanup a second time while every global is already null.
    cleanupDeviceD3D();
}

TEST_F(MainWindowTest, AltEnterKeepsTheWindowInsteadOfSwitchingToFullScreen) {
    ASSERT_TRUE(createDeviceD3D(window));
    showWindow();
    RECT before{};
    GetWindowRect(window, &before);

    // Alt+Enter as the keyboard delivers it: a system key with the Alt context bit. DXGI watches
    // for it as the message is taken from the queue.
    PostMessageW(window, WM_SYSKEYDOWN, VK_RETURN, static_cast<LPARAM>(KF_ALTDOWN << 16 | 1));
    PostMessageW(window, WM_SYSKEYUP, VK_RETURN, static_cast<LPARAM>((KF_UP | KF_REPEAT | KF_ALTDOWN) << 16 | 1));
    MSG msg;
    // The queue is pumped as a client loop would pump it, with TranslateMessage before dispatch,
    // so DXGI sees the keys.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    BOOL fullScreen = TRUE;
    ASSERT_EQ(swapChain->GetFullscreenState(&fullScreen, nullptr), S_OK);
    EXPECT_FALSE(fullScreen);
    RECT after{};
    GetWindowRect(window, &after);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    // The size is compared with fixed values, so any change to the main window's size must also be
    // made here.
    EXPECT_EQ(after.right - after.left, 500);
    EXPECT_EQ(after.bottom - after.top, 620);
    // Leaves full-screen state before release, since DXGI expects a swap chain to be windowed when
    // it is released.
    swapChain->SetFullscreenState(FALSE, nullptr);
    cleanupDeviceD3D();
}

TEST_F(MainWindowTest, DeviceCreationFallsBackToWarpOnlyWhenHardwareIsUnsupported) {
    struct Case {
        const char* name;
        HRESULT hardware;
        HRESULT warp;
        bool created;
        std::vector<D3D_DRIVER_TYPE> asked;
    };
    // Only DXGI_ERROR_UNSUPPORTED from hardware leads to a WARP request; any other failure, and
    // even the success code S_FALSE, ends creation after the hardware attempt.
    const Case cases[] = {
        {"hardware works", S_OK, S_OK, true, {D3D_DRIVER_TYPE_HARDWARE}},
        {"hardware unsupported, WARP works", DXGI_ERROR_UNSUPPORTED, S_OK, true,
         {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}},
        {"hardware unsupported, WARP fails", DXGI_ERROR_UNSUPPORTED, E_FAIL, false,
         {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}},
        {"hardware fails otherwise: no WARP", E_FAIL, S_OK, false, {D3D_DRIVER_TYPE_HARDWARE}},
        {"hardware answers a success code other than S_OK", S_FALSE, S_OK, false, {D3D_DRIVER_TYPE_HARDWARE}},
    };
    // The render target exists exactly when creation succeeded; each case cleans up so the next
    // one starts from null globals.
    for (const Case& c : cases) {
        requestedDriverTypes.clear();
        hardwareAnswer = c.hardware;
        warpAnswer = c.warp;
        EXPECT_EQ(createDeviceD3D(window, scriptedCreateDevice), c.created) << c.name;
        EXPECT_EQ(requestedDriverTypes, c.asked) << c.name;
        EXPECT_EQ(mainRenderTargetView != nullptr, c.created) << c.name;
        cleanupDeviceD3D();
    }
}

}  // namespace
