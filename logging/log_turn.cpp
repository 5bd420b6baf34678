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

// Only the rights a writer uses: a mutex made by another process of this user (an elevated one)
// may grant no more to this one.
HANDLE openOrCreate(const std::wstring& name) {
    return CreateMutexExW(nullptr, name.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
}

}  // namespace

std::wstring logTurnName(const std::filesystem::path& log) {
    wchar_t digits[17];
    std::swprintf(digits, 17, L"%016llx", static_cast<unsigned long long>(fnv1a(caseFolded(fullPath(log)))));
    return L"Local\\quorin-log-" + std::wstring(digits);
}

LogTurn::LogTurn(const std::filesystem::path& log) : name(logTurnName(log)), mutex(openOrCreate(name)) {}

LogTurn::~LogTurn() {
    if (mutex != nullptr) CloseHandle(mutex);
}

LogTurn::Taken LogTurn::take(std::chrono::milliseconds patience) {
    // Tried again at every line: a mutex that could not be opened (its maker's rights) can be
    // made afresh once that process has ended.
    if (mutex == nullptr) mutex = openOrCreate(name);
    if (mutex == nullptr) return Taken::No;
    switch (WaitForSingleObject(mutex, static_cast<DWORD>(patience.count()))) {
    case WAIT_OBJECT_0:
        return Taken::Yes;
    case WAIT_ABANDONED:
        return Taken::FromEndedWriter;
    default:
        return Taken::No;
    }
}

void LogTurn::give() { ReleaseMutex(mutex); }

}  // namespace quorin::common
