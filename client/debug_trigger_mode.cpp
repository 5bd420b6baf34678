/*
 * Runs the --debug-trigger mode. It reads the process command line itself and, when the flag is
 * there, asks the driver API at the loopback address to fire one trigger. The result becomes exit
 * code 0 (Ok), 1 (HTTP error) or 2 (refused).
 */
#include "client/command_line_modes.h"

#include <cwchar>
#include <iostream>

#include <windows.h>
#include <shellapi.h>

#include "steamvr/driver_api.h"

namespace quorin::apps {

namespace {

bool debugTriggerRequested() {
    int count = 0;
    // The array CommandLineToArgvW returns must be released with LocalFree, which happens after
    // the scan on every path that got one.
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr) {
        return false;
    }
    bool requested = false;
    for (int index = 1; index < count; ++index) {
        if (std::wcscmp(arguments[index], L"--debug-trigger") == 0) {
            requested = true;
            break;
        }
    }
    LocalFree(arguments);
    return requested;
}

}  // namespace

int runDebugTrigger() {
    if (!debugTriggerRequested()) {
        return -1;
    }
    const auto driverApi = steamvr::createDriverApi("127.0.0.1", 27015, 27025);
    switch (driverApi->debugTrigger().status) {
    case steamvr::DebugTriggerStatus::Ok:
        return 0;
    case steamvr::DebugTriggerStatus::HttpError:
        std::wcerr << L"--debug-trigger: HTTP error (driver reachable but route refused)"
                   << std::endl;
        return 1;
    // ConnectionRefused breaks to the shared message below, and so would any status not listed,
    // giving exit code 2.
    case steamvr::DebugTriggerStatus::ConnectionRefused:
        break;
    }
    std::wcerr << L"--debug-trigger: connection refused (driver not running?)" << std::endl;
    return 2;
}

}  // namespace quorin::apps
