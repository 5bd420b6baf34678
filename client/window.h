#pragma once

#include <windows.h>
#include <d3d11.h>

// The native window, its Direct3D 11 device and the Dear ImGui host around it.
// Everything here is used on the UI thread only.

namespace quorin::apps {

extern ID3D11Device* d3dDevice;
extern ID3D11DeviceContext* d3dDeviceContext;
extern IDXGISwapChain* swapChain;
extern ID3D11RenderTargetView* mainRenderTargetView;

inline constexpr const wchar_t* kMainWindowClassName = L"QuorinMain";

// Fills and registers the "QuorinMain" class; a failure shows as a failed
// createMainWindow, so the result is not reported separately.
void registerMainWindowClass(HINSTANCE hInstance, WNDCLASSEXW& wc);
HWND createMainWindow(HINSTANCE hInstance);

// The factory is a parameter so that the WARP fallback can be exercised on a
// machine whose hardware driver never answers DXGI_ERROR_UNSUPPORTED.
bool createDeviceD3D(HWND hWnd, PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN createDevice = D3D11CreateDeviceAndSwapChain);
void cleanupDeviceD3D();
void createRenderTarget();
void cleanupRenderTarget();

LRESULT WINAPI wndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

void setupImGui(HWND hWnd);
void shutdownImGui();

// Draws and presents one frame with the application's user interface; false, with nothing drawn,
// while there is no render target to draw into.
bool renderFrame(const float clearColor[4]);

}  // namespace quorin::apps
