/*
 * Starts a helper program with its standard input and output on pipes, then waits for the first
 * line it writes; the line "held" means success, and any other line is kept as the failure text.
 * The object keeps the process handle and the writing end of the helper's input pipe. release()
 * closes that pipe end, which tells the helper to let go, then waits for the helper to exit.
 * FileHeldByAnotherProcess only builds the command line for file_holder.exe from a sharing mode
 * and a path.
 */
#include "tests/support/file_holder.h"

#include "tests/support/process.h"

#include <chrono>
#include <thread>

#include <windows.h>

namespace quorin::test {

namespace {

// Generous: a process start under a loaded Wine server can take seconds.
constexpr auto kStartTimeout = std::chrono::seconds(60);

// The first line the holder writes, or what went wrong while waiting for it.
std::string readFirstLine(HANDLE output, HANDLE process, const std::string& programName) {
    std::string text;
    // The whole wait is bounded by kStartTimeout, however the helper's output arrives.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        DWORD available = 0;
        // Peeking tells how many bytes can be read without blocking, so ReadFile below never waits
        // on an empty pipe. When the peek fails, the text gathered so far is returned as the
        // answer.
        if (!PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr)) {
            return text.empty() ? programName + " ended without a word" : text;
        }
        if (available > 0) {
            char byte;
            DWORD got = 0;
            // Reads one byte at a time so that nothing past the first line is taken from the pipe.
            if (!ReadFile(output, &byte, 1, &got, nullptr) || got == 0) continue;
            if (byte == '\n') return text;
            // CR is dropped, so a helper that writes "failed 5\r\n" yields "failed 5" as the
            // failure text.
            if (byte != '\r') text += byte;
            continue;
        }
        // A pause that ends early when the holder ends; what it wrote before is still in the pipe.
        WaitForSingleObject(process, 10);
    }
    return programName + " did not answer in time";
}

// Builds the first argument of file_holder.exe; None and any unlisted value give "none", which the
// holder treats as no sharing at all.
std::wstring sharingArgument(FileHeldByAnotherProcess::Sharing sharing) {
    switch (sharing) {
    case FileHeldByAnotherProcess::Sharing::ReadWrite:
        return L"rw";
    case FileHeldByAnotherProcess::Sharing::ReadWriteDelete:
        return L"rwd";
    case FileHeldByAnotherProcess::Sharing::None:
        break;
    }
    return L"none";
}

}  // namespace

HeldByAnotherProcess::HeldByAnotherProcess(const std::filesystem::path& program, const std::wstring& arguments) {
    const std::string programName = program.filename().string();
    // Both pipes are created inheritable so the child can be given its ends. The parent's own ends
    // are made non-inheritable below.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inputRead = nullptr, inputWrite = nullptr, outputRead = nullptr, outputWrite = nullptr;
    if (!CreatePipe(&inputRead, &inputWrite, &inherit, 0)) {
        failureText = "CreatePipe failed";
        return;
    }
    if (!CreatePipe(&outputRead, &outputWrite, &inherit, 0)) {
        CloseHandle(inputRead);
        CloseHandle(inputWrite);
        failureText = "CreatePipe failed";
        return;
    }
    // If the child inherited the writing end of its own input, its input would never reach its end
    // and it would never let go. If it inherited the reading end of its output, that pipe would
    // never break.
    SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inputRead;
    startup.hStdOutput = outputWrite;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // The program path is quoted so that a directory with spaces still parses as one argument.
    std::wstring commandLine = L"\"" + program.wstring() + L"\" " + arguments;
    PROCESS_INFORMATION info{};
    const bool started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &info) != 0;
    // The parent closes the child's pipe ends, so the only writer of the output pipe is the child,
    // and the child's exit breaks that pipe during readFirstLine.
    CloseHandle(inputRead);
    CloseHandle(outputWrite);
    if (!started) {
        CloseHandle(inputWrite);
        CloseHandle(outputRead);
        failureText = "cannot start " + programName;
        return;
    }
    CloseHandle(info.hThread);
    process = info.hProcess;
    input = inputWrite;
    // Blocks here for up to kStartTimeout, or until the helper writes a line or ends.
    const std::string answer = readFirstLine(outputRead, info.hProcess, programName);
    CloseHandle(outputRead);
    // Only the exact line "held" counts. On any other answer, release() closes the input and reaps
    // the process, so a failed object holds no handles.
    isHeld = answer == "held";
    if (!isHeld) {
        failureText = answer;
        release();
    }
}

HeldByAnotherProcess::~HeldByAnotherProcess() { release(); }

void HeldByAnotherProcess::release() {
    if (input != nullptr) {
        CloseHandle(input);
        input = nullptr;
    }
    if (process != nullptr) {
        // Closing the input should make the helper exit. A helper that is still running after 60
        // seconds is terminated, and the infinite wait then lets termination finish before the
        // handle is closed.
        if (WaitForSingleObject(process, 60000) != WAIT_OBJECT_0) TerminateProcess(process, 1);
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
        process = nullptr;
    }
    isHeld = false;
}

// The path is quoted so the holder receives it as one argument even when it contains spaces.
FileHeldByAnotherProcess::FileHeldByAnotherProcess(const std::filesystem::path& file, Sharing sharing)
    : HeldByAnotherProcess(testBinaryDir() / L"file_holder.exe",
                           sharingArgument(sharing) + L" \"" + file.wstring() + L"\"") {}

}  // namespace quorin::test
