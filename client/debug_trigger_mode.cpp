#include "client/command_line_modes.h"
#include "logging/logger.h"

#include <cwchar>
#include <shellapi.h>

namespace quorin::apps {

// Placeholder until the driver link is built.
int runDebugTrigger() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return -1;
    bool asked = false;
    for (int i = 1; i < argc && !asked; ++i) asked = std::wcscmp(argv[i], L"--debug-trigger") == 0;
    LocalFree(argv);
    if (!asked) return -1;
    common::error("--debug-trigger is not available in this build");
    return 1;
}

}  // namespace quorin::apps
