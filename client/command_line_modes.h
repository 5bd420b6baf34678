// The one-shot command-line modes. Each returns the process exit code.
#pragma once

namespace quorin::apps {

// Registers (true) or removes (false) the SteamVR application manifest.
int runManifestMode(bool registration);
// Patches (true) or restores (false) SteamVR's compositor bindings files.
int runBindingsMode(bool patch);
// Fires one trigger through the driver when "--debug-trigger" is on the command line; -1 otherwise.
int runDebugTrigger();

}  // namespace quorin::apps
