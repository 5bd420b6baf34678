/*
 * Turns the wide argument vector into CommandLineFlags by matching each argument against a table
 * of option strings and pointers to bool members.
 */
#include "client/command_line.h"

#include <cwchar>

namespace quorin::apps {

CommandLineFlags parseCommandLine(int argc, wchar_t** argv) {
    CommandLineFlags flags;
    if (!argv) return flags;
    // With pointers to members, adding a flag takes one row. A match sets the member true, so a
    // repeated option changes nothing.
    const struct {
        const wchar_t* argument;
        bool CommandLineFlags::*member;
    } table[] = {
        {L"--register-vrmanifest", &CommandLineFlags::registerVrManifest},
        {L"--unregister-vrmanifest", &CommandLineFlags::unregisterVrManifest},
        {L"--minimized", &CommandLineFlags::minimized},
        {L"--patch-bindings", &CommandLineFlags::patchBindings},
        {L"--unpatch-bindings", &CommandLineFlags::unpatchBindings},
    };
    // Index 0, the program name, is skipped, and null entries are passed over.
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) continue;
        for (const auto& entry : table) {
            if (std::wcscmp(argv[i], entry.argument) == 0) {
                flags.*entry.member = true;
                break;
            }
        }
    }
    return flags;
}

}  // namespace quorin::apps
