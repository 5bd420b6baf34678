/*
 * Registers or unregisters the SteamVR application manifest from the command line. It starts
 * OpenVR as a utility application, runs the registrar and shuts OpenVR down, returning 0 only when
 * the registrar reports Ok.
 */
#include "client/command_line_modes.h"

#include <openvr.h>

#include "logging/logger.h"
#include "steamvr/manifest_registrar.h"

namespace quorin::apps {

int runManifestMode(bool registration) {
    vr::EVRInitError initErr = vr::VRInitError_None;
    vr::VR_Init(&initErr, vr::VRApplication_Utility, nullptr);
    // If OpenVR fails to start, no registrar is created and the mode exits with 1.
    if (initErr != vr::VRInitError_None) {
        common::error("CLI VR_Init(Utility) failed: ", vr::VR_GetVRInitErrorAsEnglishDescription(initErr));
        return 1;
    }

    auto registrar = steamvr::createManifestRegistrar();
    const steamvr::RegistrationResult result =
        registration ? registrar->registerManifest() : registrar->unregisterManifest();

    vr::VR_Shutdown();
    registrar.reset();
    return result == steamvr::RegistrationResult::Ok ? 0 : 1;
}

}  // namespace quorin::apps
