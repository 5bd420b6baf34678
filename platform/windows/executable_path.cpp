#include "platform/windows/executable_path.h"

#include <windows.h>

#include <utility>

namespace quorin::platform {

namespace {

// A UNICODE_STRING holds at most 32767 units, so a module name never needs more room than this.
constexpr DWORD kLargestBufferUnits = 32768;

}  // namespace

ExecutablePath executablePath() {
    std::wstring buffer;
    for (DWORD units = MAX_PATH;; units *= 2) {
        units = units > kLargestBufferUnits ? kLargestBufferUnits : units;
        buffer.assign(units, L'\0');
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), units);
        if (length == 0) {
            return {{}, GetLastError()};
        }
        if (length < units) {
            buffer.resize(length);
            return {std::move(buffer), 0};
        }
        if (units == kLargestBufferUnits) {
            return {{}, ERROR_INSUFFICIENT_BUFFER};
        }
    }
}

}  // namespace quorin::platform
