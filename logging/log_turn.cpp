#include "logging/log_turn.h"

#include <cstdint>
#include <cwchar>
#include <vector>

#include <windows.h>

namespace quorin::common {

namespace {

std::wstring fullPath(const std::filesystem::path& log) {
    const std::wstring given = log.wstring();
    const DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return given;
    std::vector<wchar_t> buffer(needed);
    const DWORD length = GetFullPathNameW(given.c_str(), needed, buffer.data(), nullptr);
    if (length == 0 || length >= needed) return given;
    return std::wstring(buffer.data(), length);
}

// The invariant locale, so that every process folds alike whatever its user's language (a Turkish
// locale would fold "i" apart).
std::wstring caseFolded(const std::wstring& text) {
    if (text.empty()) return text;
    const int length = static_cast<int>(text.size());
    std::wstring folded(text.size(), L'\0');
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.c_str(), length, folded.data(), length, nullptr,
                      nullptr, 0) != length)
        return text;
    return folded;
}

std::uint64_t fnv1a(const std::wstring& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const wchar_t unit : text) {
        for (const unsigned byte : {unit & 0xFFu, (unit >> 8) & 0xFFu}) {
            hash ^= byte;
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

}  // namespace

std::wstring logTurnName(const std::filesystem::path& log) {
    wchar_t digits[17];
    std::swprintf(digits, 17, L"%016llx", static_cast<unsigned long long>(fnv1a(caseFolded(fullPath(log)))));
    return L"Local\\quorin-log-" + std::wstring(digits);
}

// Only the rights a writer uses: a mutex made by another process of this user (an elevated one)
// may grant no more to this one.
void LogTurn::openOrCreate() {
    mutex = CreateMutexExW(nullptr, name.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    openError = mutex == nullptr ? GetLastError() : ERROR_SUCCESS;
}

LogTurn::LogTurn(const std::filesystem::path& log) : name(logTurnName(log)) { openOrCreate(); }

LogTurn::~LogTurn() {
    if (mutex != nullptr) CloseHandle(mutex);
}

LogTurn::Taken LogTurn::take(std::chrono::milliseconds patience) {
    // Tried again at every line: a mutex that could not be had (its maker's rights, or another kind
    // of object under its name) can be made afresh once whatever held the name has closed it.
    if (mutex == nullptr) openOrCreate();
    if (mutex == nullptr) return Taken::NoMutex;
    const bool waits = !waitRanOut;
    switch (WaitForSingleObject(mutex, waits ? static_cast<DWORD>(patience.count()) : 0)) {
    case WAIT_OBJECT_0:
        waitRanOut = false;
        return Taken::Yes;
    case WAIT_ABANDONED:
        waitRanOut = false;
        return Taken::FromEndedWriter;
    default:
        waitRanOut = true;
        return waits ? Taken::RanOut : Taken::NotWaitedFor;
    }
}

void LogTurn::give() { ReleaseMutex(mutex); }

}  // namespace quorin::common
