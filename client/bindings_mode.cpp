#include "client/command_line_modes.h"
#include "logging/logger.h"

namespace quorin::apps {

// Placeholder until the bindings patcher is built.
int runBindingsMode(bool patch) {
    common::error(patch ? "--patch-bindings" : "--unpatch-bindings", " is not available in this build");
    return 1;
}

}  // namespace quorin::apps
