// Loads the tray glyphs from beside its own executable and reports which loaded, so that tests
// can place it in folders of their choosing. With --long-module-path it first makes its own
// module path longer than MAX_PATH, which Wine cannot start a program from.
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client/tray.h"
#include "logging/logger.h"

namespace {

void lengthenOwnModulePath() {
    static std::wstring longPath = L"C:\\" + std::wstring(300, L'x') + L"\\tray_probe.exe";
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
            entry->FullDllName.Buffer = longPath.data();
            entry->FullDllName.Length = static_cast<USHORT>(longPath.size() * sizeof(wchar_t));
            entry->FullDllName.MaximumLength = static_cast<USHORT>(entry->FullDllName.Length + sizeof(wchar_t));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    quorin::common::setLogger(quorin::common::makeMultiSinkLogger({quorin::common::makeStdoutLogSink()}));
    if (argc > 1 && std::strcmp(argv[1], "--long-module-path") == 0) lengthenOwnModulePath();
    quorin::apps::TrayIcons icons;
    quorin::apps::initTrayIcons(nullptr, icons);
    std::printf("armed=%d triggered=%d error=%d\n", icons.armed != nullptr, icons.triggered != nullptr,
                icons.error != nullptr);
    quorin::apps::releaseTrayIcons(icons);
    return 0;
}
