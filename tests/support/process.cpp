/*
 * Runs a child process and gathers its output. runProcess quotes a command line, hands the child
 * pipe write ends for standard output and error, this process's standard input and a merged
 * environment. It then drains both pipes on threads while it waits, killing the child on timeout.
 * The remaining helpers locate the test executable's folder, quorin.exe one level above it, and
 * the roaming application-data folder.
 */
#include "tests/support/process.h"

#include <string>
#include <thread>

#include <windows.h>
#include <shlobj.h>

namespace quorin::test {

namespace {

std::wstring quoteArgument(const std::wstring& argument) {
    // An argument without blanks or quotes passes unchanged; an empty one becomes "" so it still
    // counts as an argument.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') quoted.append(backslashes * 2 + 1, L'\\');
        else quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

// This process's environment with the overrides put in place of (or beside) its own entries.
std::vector<wchar_t> buildEnvironment(const std::vector<std::pair<std::wstring, std::wstring>>& overrides) {
    std::vector<std::wstring> entries;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* p = strings; *p; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : overrides) {
        std::erase_if(entries, [&](const std::wstring& entry) {
            // The name is matched without regard to case and only up to an equals sign, so an
            // override of Path replaces PATH=... but leaves PATHEXT alone. A later override of the
            // same name replaces an earlier one.
            return entry.size() > name.size() && entry[name.size()] == L'=' &&
                   _wcsnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
        });
        entries.push_back(name + L"=" + value);
    }
    std::vector<wchar_t> block;
    // Each entry keeps its terminating NUL and one more NUL ends the block, the layout
    // CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT.
    for (const auto& entry : entries) block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
    block.push_back(L'\0');
    return block;
}

// Returns once ReadFile fails or reads nothing, which happens when every write end of the pipe has
// been closed.
void drain(HANDLE pipe, std::string& into) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
}

}  // namespace

ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                         const ProcessOptions& options) {
    ProcessResult result;
    std::wstring commandLine = quoteArgument(program.wstring());
    for (const auto& argument : arguments) commandLine += L" " + quoteArgument(argument);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    CreatePipe(&outRead, &outWrite, &inherit, 0);
    CreatePipe(&errRead, &errWrite, &inherit, 0);
    // Only the write ends are inheritable, so the child holds no read end.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;

    std::vector<wchar_t> environment = buildEnvironment(options.environment);

    PROCESS_INFORMATION info{};
    const std::wstring workingDirectory = options.workingDirectory.wstring();
    // On a heavily loaded machine Wine has been seen to refuse a start now and then; the program under
    // test has not run at that point, so trying again hides nothing of it.
    DWORD startError = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 3 && !result.started; ++attempt) {
        if (attempt > 0) Sleep(500);
        // A fresh copy for each attempt, since CreateProcessW may change the buffer it is given.
        std::wstring mutableCommandLine = commandLine;
        result.started = CreateProcessW(nullptr, mutableCommandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT, environment.data(),
                                        workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &startup,
                                        &info) != 0;
        if (!result.started) startError = GetLastError();
    }
    // The parent's copies of the write ends must be closed, or the readers would never see the
    // pipe end after the child exits.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (!result.started) {
        // Shown by every check that prints what the program wrote.
        result.standardError = "CreateProcessW failed (GetLastError=" + std::to_string(startError) + ")";
        CloseHandle(outRead);
        CloseHandle(errRead);
        return result;
    }

    // Reading on threads during the wait keeps a child that fills a pipe from stalling until the
    // timeout.
    std::thread outReader(drain, outRead, std::ref(result.standardOutput));
    std::thread errReader(drain, errRead, std::ref(result.standardError));
    if (WaitForSingleObject(info.hProcess, static_cast<DWORD>(options.timeout.count())) == WAIT_TIMEOUT) {
        result.timedOut = true;
        TerminateProcess(info.hProcess, 259);
        // Waits for the kill to complete so that the exit code read next is final.
        WaitForSingleObject(info.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    result.exitCode = code;
    outReader.join();
    errReader.join();
    CloseHandle(outRead);
    CloseHandle(errRead);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return result;
}

std::filesystem::path testBinaryDir() {
    wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    return std::filesystem::path(std::wstring(path, length)).parent_path();
}

std::filesystem::path quorinExePath() { return testBinaryDir().parent_path() / L"quorin.exe"; }

std::filesystem::path roamingAppDataDir() {
    wchar_t appData[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData);
    return appData;
}

}  // namespace quorin::test
