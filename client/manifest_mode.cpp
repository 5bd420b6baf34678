#include "client/command_line_modes.h"
#include "logging/logger.h"

namespace quorin::apps {

// Placeholder until the SteamVR runtime is built.
int runManifestMode(bool registration) {
    common::error(registration ? "--register-vrmanifest" : "--unregister-vrmanifest", " is not available in this build");
    return 1;
}

}  // namespace quorin::apps
