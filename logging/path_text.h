// Paths as UTF-8 text for messages.
#pragma once

#include <filesystem>
#include <string>

namespace quorin::common {

// The path's UTF-8 form. Never throws: a UTF-16 unit that has no UTF-8 form (an unpaired
// surrogate) becomes U+FFFD, where std::filesystem::path::string() would throw from inside a log
// call.
std::string pathToUtf8(const std::filesystem::path& path) noexcept;

}  // namespace quorin::common
