#include "logging/path_text.h"

#include <windows.h>

namespace quorin::common {

std::string pathToUtf8(const std::filesystem::path& path) noexcept {
    try {
        const std::wstring& wide = path.native();
        if (wide.empty()) return {};
        // Without WC_ERR_INVALID_CHARS an unpaired surrogate becomes U+FFFD instead of failing.
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                             nullptr, nullptr);
        if (size <= 0) return {};
        std::string text(static_cast<size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr,
                            nullptr);
        return text;
    } catch (...) {
        return {};
    }
}

}  // namespace quorin::common
