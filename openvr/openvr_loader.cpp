// The OpenVR SDK's exported functions, defined here by forwarding them to the SDK's openvr_api.dll,
// which a Windows install ships beside quorin.exe. The DLL is loaded once, on the first call, by
// its full path in the executable's own folder: never from the current directory or PATH, where a
// planted copy could be picked up. Without a usable DLL every call answers as OpenVR does when no
// runtime is installed, so the rest of the client works the same with or without it.
#include <windows.h>

#include <openvr.h>

#include <cstdint>
#include <optional>
#include <string>

#include "logging/logger.h"
#include "logging/path_text.h"
#include "platform/windows/executable_path.h"

namespace {

using quorin::common::info;
using quorin::common::warn;

using InitInternal2Fn = uint32_t(VR_CALLTYPE*)(vr::EVRInitError*, vr::EVRApplicationType, const char*);
using ShutdownInternalFn = void(VR_CALLTYPE*)();
using IsHmdPresentFn = bool(VR_CALLTYPE*)();
using IsRuntimeInstalledFn = bool(VR_CALLTYPE*)();
using InitErrorTextFn = const char*(VR_CALLTYPE*)(vr::EVRInitError);
using GetGenericInterfaceFn = void*(VR_CALLTYPE*)(const char*, vr::EVRInitError*);
using IsInterfaceVersionValidFn = bool(VR_CALLTYPE*)(const char*);
using GetInitTokenFn = uint32_t(VR_CALLTYPE*)();

struct ApiLibrary {
    InitInternal2Fn initInternal2 = nullptr;
    ShutdownInternalFn shutdownInternal = nullptr;
    IsHmdPresentFn isHmdPresent = nullptr;
    IsRuntimeInstalledFn isRuntimeInstalled = nullptr;
    InitErrorTextFn initErrorAsSymbol = nullptr;
    InitErrorTextFn initErrorAsEnglishDescription = nullptr;
    GetGenericInterfaceFn getGenericInterface = nullptr;
    IsInterfaceVersionValidFn isInterfaceVersionValid = nullptr;
    GetInitTokenFn getInitToken = nullptr;
};

constexpr const char* kNotFoundDescription =
    "OpenVR API library not found: no usable openvr_api.dll beside the executable";
constexpr const char* kUnknownDescription = "Unknown OpenVR initialization error";
constexpr const char* kUnknownSymbol = "VRInitError_Unknown";

std::optional<std::wstring> apiLibraryPath() {
    const quorin::platform::ExecutablePath executable = quorin::platform::executablePath();
    if (executable.path.empty()) {
        warn("OpenVR API library: the executable's own path is unknown (GLE=", executable.error,
             "); no openvr_api.dll loaded");
        return std::nullopt;
    }
    return executable.path.substr(0, executable.path.find_last_of(L'\\') + 1) + L"openvr_api.dll";
}

template <typename Fn>
bool resolveEntry(HMODULE module, const char* name, Fn& entry) {
    // Through the generic function pointer type, which converts to any other without a warning.
    entry = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    return entry != nullptr;
}

std::optional<ApiLibrary> loadApiLibrary() {
    const std::optional<std::wstring> path = apiLibraryPath();
    if (!path) {
        return std::nullopt;
    }
    const std::string shownPath = quorin::common::pathToUtf8(*path);
    const DWORD attributes = GetFileAttributesW(path->c_str());
    const DWORD attributesError = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
    if (attributesError == ERROR_FILE_NOT_FOUND || attributesError == ERROR_PATH_NOT_FOUND) {
        info("OpenVR API library: no openvr_api.dll beside the executable (looked for ", shownPath, ")");
        return std::nullopt;
    }

    // A file that is not a loadable image would otherwise raise Windows' "Bad Image" dialog.
    DWORD previousErrorMode = 0;
    const bool errorModeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previousErrorMode) != 0;
    // Its own dependencies come from its folder and System32 only, never from the search path.
    HMODULE module =
        LoadLibraryExW(path->c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    const DWORD loadError = GetLastError();
    if (errorModeSet) {
        SetThreadErrorMode(previousErrorMode, nullptr);
    }
    if (module == nullptr) {
        warn("OpenVR API library: LoadLibraryExW failed for ", shownPath, " (GLE=", loadError,
             "); running without OpenVR");
        return std::nullopt;
    }

    ApiLibrary library;
    const char* missing = nullptr;
    const auto need = [&](const char* name, auto& entry) {
        if (missing == nullptr && !resolveEntry(module, name, entry)) {
            missing = name;
        }
    };
    need("VR_InitInternal2", library.initInternal2);
    need("VR_ShutdownInternal", library.shutdownInternal);
    need("VR_IsHmdPresent", library.isHmdPresent);
    need("VR_IsRuntimeInstalled", library.isRuntimeInstalled);
    need("VR_GetVRInitErrorAsSymbol", library.initErrorAsSymbol);
    need("VR_GetVRInitErrorAsEnglishDescription", library.initErrorAsEnglishDescription);
    need("VR_GetGenericInterface", library.getGenericInterface);
    need("VR_IsInterfaceVersionValid", library.isInterfaceVersionValid);
    need("VR_GetInitToken", library.getInitToken);
    if (missing != nullptr) {
        warn("OpenVR API library: ", shownPath, " has no entry point ", missing, "; running without OpenVR");
        FreeLibrary(module);
        return std::nullopt;
    }
    // Kept loaded for the rest of the process: interface pointers handed out through it point into
    // the runtime it loaded, and exit-time destructors may still call VR_Shutdown.
    info("OpenVR API library: loaded ", shownPath);
    return library;
}

// Null when there is no usable openvr_api.dll. Loaded on first use; the first call from any thread
// does the loading while the others wait for it.
const ApiLibrary* apiLibrary() {
    static const std::optional<ApiLibrary> library = loadApiLibrary();
    return library ? &*library : nullptr;
}

}  // namespace

namespace vr {

uint32_t VR_CALLTYPE VR_InitInternal2(EVRInitError* peError, EVRApplicationType eApplicationType, const char* pStartupInfo) {
    if (const ApiLibrary* library = apiLibrary()) {
        return library->initInternal2(peError, eApplicationType, pStartupInfo);
    }
    if (peError != nullptr) {
        *peError = VRInitError_Init_InstallationNotFound;
    }
    return 0;
}

void VR_CALLTYPE VR_ShutdownInternal() {
    if (const ApiLibrary* library = apiLibrary()) {
        library->shutdownInternal();
    }
}

bool VR_CALLTYPE VR_IsHmdPresent() {
    const ApiLibrary* library = apiLibrary();
    return library != nullptr && library->isHmdPresent();
}

bool VR_CALLTYPE VR_IsRuntimeInstalled() {
    const ApiLibrary* library = apiLibrary();
    return library != nullptr && library->isRuntimeInstalled();
}

const char* VR_CALLTYPE VR_GetVRInitErrorAsSymbol(EVRInitError error) {
    if (const ApiLibrary* library = apiLibrary()) {
        const char* symbol = library->initErrorAsSymbol(error);
        return symbol != nullptr ? symbol : kUnknownSymbol;
    }
    switch (error) {
    case VRInitError_None: return "VRInitError_None";
    case VRInitError_Init_InstallationNotFound: return "VRInitError_Init_InstallationNotFound";
    default: return kUnknownSymbol;
    }
}

const char* VR_CALLTYPE VR_GetVRInitErrorAsEnglishDescription(EVRInitError error) {
    if (const ApiLibrary* library = apiLibrary()) {
        const char* description = library->initErrorAsEnglishDescription(error);
        return description != nullptr ? description : kUnknownDescription;
    }
    switch (error) {
    case VRInitError_None: return "No Error (0)";
    case VRInitError_Init_InstallationNotFound: return kNotFoundDescription;
    default: return kUnknownDescription;
    }
}

void* VR_CALLTYPE VR_GetGenericInterface(const char* pchInterfaceVersion, EVRInitError* peError) {
    if (const ApiLibrary* library = apiLibrary()) {
        return library->getGenericInterface(pchInterfaceVersion, peError);
    }
    if (peError != nullptr) {
        *peError = VRInitError_Init_NotInitialized;
    }
    return nullptr;
}

bool VR_CALLTYPE VR_IsInterfaceVersionValid(const char* pchInterfaceVersion) {
    const ApiLibrary* library = apiLibrary();
    return library != nullptr && library->isInterfaceVersionValid(pchInterfaceVersion);
}

uint32_t VR_CALLTYPE VR_GetInitToken() {
    const ApiLibrary* library = apiLibrary();
    return library != nullptr ? library->getInitToken() : 0;
}

}  // namespace vr
