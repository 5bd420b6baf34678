// An openvr_api.dll that lacks one of the SDK's entry points, VR_GetInitToken, which the SDK's own
// DLL always has: the client's loader must refuse it, so none of these functions is ever called.
// The SDK's header is left out on purpose: its exported inline accessors would need the one
// function missing here.
#include <cstdint>

#define EXPORTED extern "C" __declspec(dllexport)

namespace {

constexpr int kInitErrorUnknown = 1;

}  // namespace

EXPORTED std::uint32_t VR_InitInternal2(int* error, int, const char*) {
    *error = kInitErrorUnknown;
    return 0;
}
EXPORTED void VR_ShutdownInternal() {}
EXPORTED bool VR_IsHmdPresent() { return false; }
EXPORTED bool VR_IsRuntimeInstalled() { return false; }
EXPORTED const char* VR_GetVRInitErrorAsSymbol(int) { return ""; }
EXPORTED const char* VR_GetVRInitErrorAsEnglishDescription(int) { return ""; }
EXPORTED void* VR_GetGenericInterface(const char*, int* error) {
    *error = kInitErrorUnknown;
    return nullptr;
}
EXPORTED bool VR_IsInterfaceVersionValid(const char*) { return false; }
