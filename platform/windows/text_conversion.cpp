/*
 * Converts between UTF-16 and UTF-8 in two calls per direction: the first, with no output buffer,
 * measures the result in units, and the second writes into a buffer of exactly that size.
 */
#include "platform/windows/text_conversion.h"

#include <windows.h>

namespace quorin::platform {

std::string wideToUtf8(const std::wstring& wide) {
    if (wide.empty()) {
        return {};
    }
    const int length = static_cast<int>(wide.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

bool utf8ToWide(const std::string& utf8, std::wstring& out) {
    out.clear();
    if (utf8.empty()) {
        return true;
    }
    const int length = static_cast<int>(utf8.size());
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (size <= 0) {
        return false;
    }
    out.resize(static_cast<std::size_t>(size));
    // A second call that writes a different count than the first measured clears the output, so a
    // partial conversion is never handed back as a success.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, out.data(), size) != size) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace quorin::platform
