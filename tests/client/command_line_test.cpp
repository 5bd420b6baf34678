/*
 * Checks parseCommandLine, which turns a wide-character argv into five boolean flags. The parse
 * helper builds argv from owned wide strings, and describe renders the flags as a five-letter
 * string, so each case compares a single string. The cases show that the first argument is
 * skipped, that only exact, case-sensitive matches set a flag, and that repeats are harmless. They
 * also show that null argv or null entries are passed over.
 */
#include "client/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quorin::apps::CommandLineFlags;
using quorin::apps::parseCommandLine;

namespace {

// Takes the vector by value so the wstring buffers outlive the call. argv holds pointers into
// those buffers through the non-const data(), giving the wchar_t** that parseCommandLine receives.
CommandLineFlags parse(std::vector<std::wstring> arguments) {
    std::vector<wchar_t*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Positions are R, U, M, P, X in that fixed order, and a dash means false. For example, "--M--" is
// minimized alone.
std::string describe(const CommandLineFlags& f) {
    std::string s;
    s += f.registerVrManifest ? 'R' : '-';
    s += f.unregisterVrManifest ? 'U' : '-';
    s += f.minimized ? 'M' : '-';
    s += f.patchBindings ? 'P' : '-';
    s += f.unpatchBindings ? 'X' : '-';
    return s;
}

}  // namespace

TEST(ParseCommandLine, ReadsExactCaseSensitiveFlagsAfterTheProgramName) {
    const struct {
        const char* name;
        std::vector<std::wstring> arguments;
        const char* flags;
    } table[] = {
        {"nothing", {L"quorin.exe"}, "-----"},
        {"each flag", {L"q", L"--register-vrmanifest", L"--unregister-vrmanifest", L"--minimized", L"--patch-bindings",
                       L"--unpatch-bindings"}, "RUMPX"},
        {"program name is skipped", {L"--minimized"}, "-----"},
        {"repeated", {L"q", L"--minimized", L"--minimized"}, "--M--"},
        {"letter case differs", {L"q", L"--Minimized", L"--PATCH-BINDINGS"}, "-----"},
        {"value attached", {L"q", L"--minimized=1", L"--patch-bindings "}, "-----"},
        {"unknown and debug trigger ignored", {L"q", L"--debug-trigger", L"-minimized", L"x"}, "-----"},
    };
    for (const auto& row : table) EXPECT_EQ(describe(parse(row.arguments)), row.flags) << row.name;
}

TEST(ParseCommandLine, NullArgvAndNullEntries) {
    EXPECT_EQ(describe(parseCommandLine(3, nullptr)), "-----");
    wchar_t flag[] = L"--patch-bindings";
    wchar_t* argv[] = {nullptr, nullptr, flag};
    EXPECT_EQ(describe(parseCommandLine(3, argv)), "---P-");
}
