// UTF-16 and UTF-8 conversions through the Windows code-page functions, one rule per direction.
#pragma once

#include <string>

namespace quorin::platform {

// The UTF-8 form; empty for an empty input or when the system cannot convert. Unpaired surrogates
// become U+FFFD, so the result is always valid UTF-8: a path or name that Windows accepted can
// always be shown or sent, if not always round-tripped.
std::string wideToUtf8(const std::wstring& wide);

// False, with an empty output, when the input is not valid UTF-8 (MB_ERR_INVALID_CHARS): replacing
// a bad byte would name a different file or device than the one written. The patcher's path texts
// come out of the JSON parser, which refuses invalid UTF-8 before they get here, so this rule never
// changes what they name.
bool utf8ToWide(const std::string& utf8, std::wstring& out);

}  // namespace quorin::platform
