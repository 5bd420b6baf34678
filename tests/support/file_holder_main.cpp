// Holds one file open, as a log viewer or an editor in another process would, until told to let go.
//
// Usage: file_holder.exe <rw|none> <path>
//   rw    read and write sharing without delete sharing: others may read and append, but the file
//         can be neither renamed nor removed;
//   none  no sharing: others cannot even open the file.
// Writes "held" to standard output once the file is open (or "failed <error>" and exits with 1),
// then holds it until its standard input reaches its end, closes it and exits with 0.
#include <cstdio>
#include <cwchar>

#include <windows.h>
#include <shellapi.h>

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 3) {
        std::fputs("usage: file_holder.exe <rw|none> <path>\n", stderr);
        return 2;
    }
    const DWORD sharing = std::wcscmp(argv[1], L"rw") == 0 ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
    const HANDLE file =
        CreateFileW(argv[2], GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(argv);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("failed %lu\n", GetLastError());
        std::fflush(stdout);
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);

    char byte;
    DWORD got = 0;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(input, &byte, 1, &got, nullptr) && got > 0) {
    }
    CloseHandle(file);
    return 0;
}
