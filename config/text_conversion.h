// UTF-16 and UTF-8 conversions through the Windows code-page functions.
#pragma once

#include <string>

namespace quorin::core {

// The UTF-8 form; empty for an empty input or when the system cannot convert. Unpaired surrogates
// become U+FFFD, so the result is always valid UTF-8.
std::string wideToUtf8(const std::wstring& wide);

// False, with an empty output, when the input is not valid UTF-8.
bool utf8ToWide(const std::string& utf8, std::wstring& out);

}  // namespace quorin::core
