/*
 * Converts a path to UTF-8 text, giving an empty string when conversion throws.
 */
#include "logging/path_text.h"

#include "platform/windows/text_conversion.h"

namespace quorin::common {

std::string pathToUtf8(const std::filesystem::path& path) noexcept {
    try {
        return platform::wideToUtf8(path.native());
    } catch (...) {
        return {};
    }
}

}  // namespace quorin::common
