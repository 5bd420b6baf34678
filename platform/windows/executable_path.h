// The full path of the running executable, however long its folder is.
#pragma once

#include <string>

namespace quorin::platform {

struct ExecutablePath {
    // Empty when the system could not tell it.
    std::wstring path;
    // GetLastError of the failed call, for the caller's own message; 0 on success.
    unsigned long error = 0;
};

// Asks again with a larger buffer while the answer is cut short, up to the longest path Windows
// has (32767 units), so a folder past MAX_PATH is found whole rather than refused.
ExecutablePath executablePath();

}  // namespace quorin::platform
