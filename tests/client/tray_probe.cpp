// Loads the tray glyphs from beside its own executable and reports which loaded, so that tests
// can place it in folders of their choosing. Wine cannot start a program from a folder past
// MAX_PATH, so with --module-folder <folder> it first names its own module as if it lay in that
// folder; with --no-module-path it gives its module an empty name, which the system cannot report.
#include <windows.h>
#include <shellapi.h>
#include <winternl.h>

#include <cstdio>
#include <string>

#include "client/tray.h"
#include "logging/logger.h"

namespace {

void renameOwnModule(const std::wstring& path) {
    static std::wstring modulePath;
    modulePath = path;
    PROCESS_BASIC_INFORMATION basic{};
    if (NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof(basic), nullptr) != 0) {
        return;
    }
    PEB* peb = basic.PebBaseAddress;
    LIST_ENTRY* head = &peb->Ldr->InMemoryOrderModuleList;
    const HMODULE exe = GetModuleHandleW(nullptr);
    for (LIST_ENTRY* link = head->Flink; link != head; link = link->Flink) {
        auto* entry = CONTAINING_RECORD(link, LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
        if (entry->DllBase == exe) {
            entry->FullDllName.Buffer = modulePath.data();
            entry->FullDllName.Length = static_cast<USHORT>(modulePath.size() * sizeof(wchar_t));
            entry->FullDllName.MaximumLength = static_cast<USHORT>(entry->FullDllName.Length + sizeof(wchar_t));
        }
    }
}

}  // namespace

int main() {
    quorin::common::setLogger(quorin::common::makeMultiSinkLogger({quorin::common::makeStdoutLogSink()}));
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc > 2 && std::wstring(argv[1]) == L"--module-folder") {
        renameOwnModule(std::wstring(argv[2]) + L"\\tray_probe.exe");
    } else if (argc > 1 && std::wstring(argv[1]) == L"--no-module-path") {
        renameOwnModule(L"");
    }
    LocalFree(argv);
    quorin::apps::TrayIcons icons;
    quorin::apps::initTrayIcons(nullptr, icons);
    std::printf("armed=%d triggered=%d error=%d\n", icons.armed != nullptr, icons.triggered != nullptr,
                icons.error != nullptr);
    quorin::apps::releaseTrayIcons(icons);
    return 0;
}
