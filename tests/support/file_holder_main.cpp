// Holds one file open, as a log viewer or an editor in another process would, until told to let go.
//
// Usage: file_holder.exe <rw|rwd|none> <path>
//   rw    read and write sharing without delete sharing: others may read and append, but the file
//         can be neither renamed nor removed;
//   rwd   read, write and delete sharing: others may also rename and remove the file, whose name
//         the older delete leaves behind until this holder lets go;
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
        std::fputs("usage: file_holder.exe <rw|rwd|none> <path>\n", stderr);
        return 2;
    }
    DWORD sharing = 0;
    if (std::wcscmp(argv[1], L"rw") == 0) sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    else if (std::wcscmp(argv[1], L"rwd") == 0) sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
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
