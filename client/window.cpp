/*
 * Creates the main window with its Direct3D 11 device, swap chain and render target, routes its
 * window messages, and draws Dear ImGui frames. The four global D3D pointers are shared by every
 * function here: createDeviceD3D fills them and builds the render target, WM_SIZE rebuilds the
 * target around ResizeBuffers, and cleanupDeviceD3D releases them, render target first. Closing or
 * minimizing only hides the window to the tray; in this file app.running is cleared only by the
 * tray menu's Exit and by WM_VR_QUIT. setupImGui needs the device and context, so it must follow a
 * successful createDeviceD3D.
 */
#include "client/window.h"

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "client/quorin_app.h"
#include "client/tray.h"
#include "imgui.h"
#include "imgui_impl_dx11.h"
#include "imgui_impl_win32.h"
#include "logging/logger.h"

// Declared here so that wndProc can hand each message to the ImGui Win32 backend before handling
// it itself.
extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

namespace quorin::apps {

// Shared with other files through window.h; null means not yet created or already released, which
// cleanupDeviceD3D, createRenderTarget's callers and renderFrame rely on.
ID3D11Device* d3dDevice = nullptr;
ID3D11DeviceContext* d3dDeviceContext = nullptr;
IDXGISwapChain* swapChain = nullptr;
ID3D11RenderTargetView* mainRenderTargetView = nullptr;

namespace {

// Failure HRESULTs are negative; cast to unsigned long they print as eight hex digits, e.g. E_FAIL
// as 80004005, which 16 bytes hold. Callers add the "0x" themselves.
std::string hresultHex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "%lx", static_cast<unsigned long>(hr));
    return text;
}

// DXGI watches the swap chain's window for Alt+Enter, which would turn the 500 x 620 window into
// an exclusive full-screen mode switch.
void ignoreAltEnter(HWND hWnd) {
    IDXGIFactory* factory = nullptr;
    // GetParent returns the factory that created the swap chain, with a reference that is released
    // right after MakeWindowAssociation; on failure only a warning is logged and Alt+Enter stays
    // active.
    HRESULT hr = swapChain->GetParent(IID_PPV_ARGS(&factory));
    if (FAILED(hr)) {
        common::warn("IDXGISwapChain::GetParent failed: hr=0x", hresultHex(hr));
        return;
    }
    hr = factory->MakeWindowAssociation(hWnd, DXGI_MWA_NO_ALT_ENTER);
    factory->Release();
    if (FAILED(hr)) {
        common::warn("IDXGIFactory::MakeWindowAssociation failed: hr=0x", hresultHex(hr));
    }
}

void showFromTray(HWND hWnd) {
    ShowWindow(hWnd, SW_SHOW);
    SetForegroundWindow(hWnd);
    // Records the visibility so the rest of the application can tell whether the window is hidden
    // in the tray.
    app.hiddenToTray = false;
}

void hideToTray(HWND hWnd) {
    ShowWindow(hWnd, SW_HIDE);
    app.hiddenToTray = true;
}

void showTrayMenu(HWND hWnd) {
    POINT pt{};
    GetCursorPos(&pt);
    // The menu is built and destroyed on each right-click; without TPM_RETURNCMD the chosen item
    // arrives later as WM_COMMAND to hWnd, handled in wndProc.
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, ID_TRAY_SHOW, L"Show");
    AppendMenuW(menu, MF_STRING, ID_TRAY_EXIT, L"Exit");
    // Without the foreground switch the menu would not close when the user
    // clicks elsewhere.
    SetForegroundWindow(hWnd);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON, pt.x, pt.y, 0, hWnd, nullptr);
    DestroyMenu(menu);
}

void onTaskbarCreated() {
    // A zero cbSize means the tray icon was never registered, so there is nothing to re-add after
    // the taskbar restarts.
    if (app.nid.cbSize == 0) {
        return;
    }
    if (!Shell_NotifyIconW(NIM_ADD, &app.nid)) {
        common::warn("WM_TASKBAR_CREATED: NIM_ADD re-registration failed (GLE=", GetLastError(), ")");
    }
    // The icon is back with the last glyph applied; moving `current` off that glyph makes the next
    // poll set the icon again. Before the first glyph nothing needs moving: the next is applied
    // whichever it is, and a move to the armed glyph would keep the application icon up.
    if (trayIcons.current == kNoTrayGlyphYet) {
        return;
    }
    trayIcons.current = trayIcons.current != static_cast<int>(TrayGlyph::Armed) ? static_cast<int>(TrayGlyph::Armed)
                                                                                : static_cast<int>(TrayGlyph::Error);
}

}  // namespace

void registerMainWindowClass(HINSTANCE hInstance, WNDCLASSEXW& wc) {
    // wc is an out-parameter the caller keeps; it is zeroed first so every field not set here is
    // zero.
    wc = {};
    wc.cbSize = sizeof(WNDCLASSEXW);
    wc.style = CS_CLASSDC;
    wc.lpfnWndProc = wndProc;
    wc.hInstance = hInstance;
    wc.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.lpszClassName = kMainWindowClassName;
    RegisterClassExW(&wc);
}

HWND createMainWindow(HINSTANCE hInstance) {
    // Created without WS_VISIBLE at 100,100 with an outer size of 500 x 620, so showing it is left
    // to the caller.
    return CreateWindowExW(0, kMainWindowClassName, L"Quorin", WS_OVERLAPPEDWINDOW, 100, 100, 500, 620, nullptr,
                           nullptr, hInstance, nullptr);
}

bool createDeviceD3D(HWND hWnd, PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN createDevice) {
    DXGI_SWAP_CHAIN_DESC sd{};
    sd.BufferCount = 2;
    // A size of zero makes DXGI take the size of the window's client area.
    sd.BufferDesc.Width = 0;
    sd.BufferDesc.Height = 0;
    sd.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    sd.BufferDesc.RefreshRate.Numerator = 60;
    sd.BufferDesc.RefreshRate.Denominator = 1;
    sd.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;
    sd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    sd.OutputWindow = hWnd;
    sd.SampleDesc.Count = 1;
    sd.SampleDesc.Quality = 0;
    sd.Windowed = TRUE;
    sd.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;

    const D3D_FEATURE_LEVEL levels[2] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0};
    D3D_FEATURE_LEVEL featureLevel{};
    // The hardware device is tried first, asking for feature level 11_0 and then 10_0; only
    // DXGI_ERROR_UNSUPPORTED leads to the WARP software retry, and any other failure returns
    // false.
    HRESULT hr = createDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 2, D3D11_SDK_VERSION, &sd,
                              &swapChain, &d3dDevice, &featureLevel, &d3dDeviceContext);
    if (hr == DXGI_ERROR_UNSUPPORTED) {
        hr = createDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, 0, levels, 2, D3D11_SDK_VERSION, &sd, &swapChain,
                          &d3dDevice, &featureLevel, &d3dDeviceContext);
    }
    if (hr != S_OK) {
        return false;
    }
    // Runs only after the swap chain exists, since the factory is taken from it.
    ignoreAltEnter(hWnd);
    // A failed render target does not fail this function; renderFrame then draws nothing until a
    // resize creates a new one.
    createRenderTarget();
    return true;
}

void cleanupDeviceD3D() {
    // The view is released before the swap chain whose back buffer it refers to; each pointer is
    // set to null, so a second call does nothing.
    cleanupRenderTarget();
    if (swapChain) {
        swapChain->Release();
        swapChain = nullptr;
    }
    if (d3dDeviceContext) {
        d3dDeviceContext->Release();
        d3dDeviceContext = nullptr;
    }
    if (d3dDevice) {
        d3dDevice->Release();
        d3dDevice = nullptr;
    }
}

void createRenderTarget() {
    ID3D11Texture2D* pBackBuffer = nullptr;
    HRESULT hr = swapChain->GetBuffer(0, IID_PPV_ARGS(&pBackBuffer));
    if (FAILED(hr) || pBackBuffer == nullptr) {
        common::error("GetBuffer failed: hr=0x", hresultHex(hr));
        mainRenderTargetView = nullptr;
        return;
    }
    // The back buffer's own reference is released as soon as the view exists; on failure the view
    // is set back to null, which renderFrame checks.
    hr = d3dDevice->CreateRenderTargetView(pBackBuffer, nullptr, &mainRenderTargetView);
    pBackBuffer->Release();
    if (FAILED(hr)) {
        common::error("CreateRenderTargetView failed: hr=0x", hresultHex(hr));
        mainRenderTargetView = nullptr;
    }
}

void cleanupRenderTarget() {
    if (mainRenderTargetView) {
        mainRenderTargetView->Release();
        mainRenderTargetView = nullptr;
    }
}

LRESULT WINAPI wndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Registered once on the first call; the taskbar broadcasts this message when it is recreated.
    // A zero result means registration failed, and the check below keeps message 0 from matching
    // it.
    static const UINT WM_TASKBAR_CREATED = RegisterWindowMessageW(L"TaskbarCreated");

    // ImGui sees each message first; when it reports the message handled, nothing below runs.
    if (ImGui_ImplWin32_WndProcHandler(hWnd, msg, wParam, lParam)) {
        return 1;
    }
    if (WM_TASKBAR_CREATED != 0 && msg == WM_TASKBAR_CREATED) {
        onTaskbarCreated();
        return 0;
    }

    switch (msg) {
        case WM_SIZE:
            // Minimizing hides instead of resizing. Otherwise the view is released before
            // ResizeBuffers, which cannot resize buffers still referenced, then rebuilt; zero
            // count and DXGI_FORMAT_UNKNOWN keep the existing buffer count and format.
            if (wParam == SIZE_MINIMIZED) {
                hideToTray(hWnd);
            } else if (d3dDevice) {
                cleanupRenderTarget();
                swapChain->ResizeBuffers(0, LOWORD(lParam), HIWORD(lParam), DXGI_FORMAT_UNKNOWN, 0);
                createRenderTarget();
            }
            return 0;
        case WM_SYSCOMMAND:
            // The low four bits of wParam are used by the system, so they are masked off before
            // comparing.
            if ((wParam & 0xFFF0) == SC_MINIMIZE) {
                hideToTray(hWnd);
                return 0;
            }
            return DefWindowProcW(hWnd, msg, wParam, lParam);
        case WM_CLOSE:
            // Returning without DefWindowProcW means the window is not destroyed on close.
            hideToTray(hWnd);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case ID_TRAY_SHOW:
                    showFromTray(hWnd);
                    break;
                case ID_TRAY_EXIT:
                    // Exit only clears app.running; the window is not destroyed here.
                    app.running = false;
                    break;
                default:
                    break;
            }
            return 0;
        case WM_TRAY_CALLBACK:
            // A single click opens the window, as the first-launch balloon says; a double click
            // still does, its first click already having done it.
            if (lParam == WM_LBUTTONUP || lParam == WM_LBUTTONDBLCLK) {
                showFromTray(hWnd);
            } else if (lParam == WM_RBUTTONUP) {
                showTrayMenu(hWnd);
            }
            return 0;
        case WM_VR_QUIT:
            app.running = false;
            return 0;
        default:
            return DefWindowProcW(hWnd, msg, wParam, lParam);
    }
}

void setupImGui(HWND hWnd) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::StyleColorsDark();
    ImGui_ImplWin32_Init(hWnd);
    ImGui_ImplDX11_Init(d3dDevice, d3dDeviceContext);
}

void shutdownImGui() {
    ImGui_ImplDX11_Shutdown();
    ImGui_ImplWin32_Shutdown();
    ImGui::DestroyContext();
}

bool renderFrame(const float clearColor[4]) {
    // A failed render-target creation leaves no view to draw into; the frame
    // waits for the next resize to make one instead of handing null to D3D.
    if (mainRenderTargetView == nullptr) {
        return false;
    }
    // Both backends' NewFrame calls, then ImGui::NewFrame, must come before any UI calls made by
    // renderUi; Render closes the frame.
    ImGui_ImplDX11_NewFrame();
    ImGui_ImplWin32_NewFrame();
    ImGui::NewFrame();
    app.renderUi();
    ImGui::Render();
    // Bound every frame, since a resize may have replaced the view.
    d3dDeviceContext->OMSetRenderTargets(1, &mainRenderTargetView, nullptr);
    d3dDeviceContext->ClearRenderTargetView(mainRenderTargetView, clearColor);
    ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
    // A sync interval of 1 waits for one vertical blank, so frames are limited to the display's
    // refresh rate.
    swapChain->Present(1, 0);
    return true;
}

}  // namespace quorin::apps
