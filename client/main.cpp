// The program's entry point: wires the log, reads the command line and runs a one-shot mode, or
// starts the client.
#include "client/command_line.h"
#include "client/command_line_modes.h"
#include "logging/logger.h"
#include "logging/path_text.h"

#include <filesystem>
#include <memory>
#include <vector>

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

using namespace quorin;

namespace {

std::filesystem::path chooseLogPath() {
    wchar_t appData[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData))) {
        return std::filesystem::path(appData) / L"Quorin" / L"quorin.log";
    }
    std::error_code ec;
    return std::filesystem::current_path(ec) / L".quorin" / L"quorin.log";
}

}  // namespace

int WINAPI WinMain(HINSTANCE /*hInstance*/, HINSTANCE /*hPrevInstance*/, LPSTR /*lpCmdLine*/, int /*nCmdShow*/) {
    // Wire the logger: standard error first, then the log file beside config.json.
    const std::filesystem::path logPath = chooseLogPath();
    {
        std::vector<std::shared_ptr<common::ILogSink>> sinks;
        sinks.push_back(common::makeStdoutLogSink());
        sinks.push_back(common::makeFileLogSink(logPath));
        common::setLogger(common::makeMultiSinkLogger(std::move(sinks)));
    }
    common::info("Quorin client logger wired (file: ", common::pathToUtf8(logPath), ")");

    // Read the command line.
    apps::CommandLineFlags flags;
    {
        int argc = 0;
        wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
        flags = apps::parseCommandLine(argc, argv);
        if (argv) LocalFree(argv);
    }

    // One-shot modes, before the single-instance guard so they work while the client runs.
    if (flags.registerVrManifest || flags.unregisterVrManifest) return apps::runManifestMode(flags.registerVrManifest);
    if (flags.patchBindings || flags.unpatchBindings) return apps::runBindingsMode(flags.patchBindings);
    if (const int code = apps::runDebugTrigger(); code != -1) return code;

    // The normal start is not built yet.
    return 0;
}
