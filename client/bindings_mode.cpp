/*
 * Runs the bindings command-line mode: it finds the SteamVR config directory, then either patches
 * or restores the bindings, sends the patcher's messages to the app logger, and returns 0 on
 * success or 1 on any failure.
 */
#include "bindings/bindings_patcher.h"
#include "client/command_line_modes.h"
#include "logging/logger.h"

namespace quorin::apps {

namespace {

// The patcher's messages already end in a newline; it stays in the logged text.
void appLogSink(const char* message) {
    common::info(message);
}

}  // namespace

int runBindingsMode(bool patch) {
    const auto configDir = bindings::resolveSteamVrConfigDir(bindings::PatchLogFn(appLogSink));
    if (configDir.empty()) {
        common::error("Could not resolve SteamVR config dir from openvrpaths.vrpath");
        return 1;
    }
    if (patch) {
        // The && means the controller type files are written only after the generic HMD bindings
        // patch succeeds.
        const bool patched = bindings::patchGenericHmdBindings(configDir, bindings::PatchLogFn(appLogSink)) &&
                             bindings::writeControllerTypeFiles(configDir, "lighthouse_hmd",
                                                                bindings::PatchLogFn(appLogSink));
        return patched ? 0 : 1;
    }
    return bindings::unpatchCompositorBindings(bindings::PatchLogFn(appLogSink)) ? 0 : 1;
}

}  // namespace quorin::apps
