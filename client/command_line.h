// The flags of the command line.
#pragma once

namespace quorin::apps {

struct CommandLineFlags {
    bool registerVrManifest = false;
    bool unregisterVrManifest = false;
    bool minimized = false;
    bool patchBindings = false;
    bool unpatchBindings = false;
};

// Reads the five flags from argv[1..argc-1]: exact, case-sensitive matches; anything else is
// ignored. A null argv gives all flags false.
CommandLineFlags parseCommandLine(int argc, wchar_t** argv);

}  // namespace quorin::apps
