// Text that came from outside the program (the driver's answers), made safe to write into a log.
#pragma once

#include <string>
#include <string_view>

namespace quorin::common {

// The text with everything that could break or disguise a log line written as an escape, so that
// one message stays one line that reads as what it is: the C0 controls and DEL ("\n", "\r", "\t",
// otherwise "\x00" style), the C1 controls, the line and paragraph separators and the Unicode
// bidirectional controls ("\u202e" style), bytes that are not UTF-8 ("\xff" style), and the
// backslash itself ("\\"), so that an escape can never be mistaken for the text it stands for.
// Everything else, other UTF-8 characters included, is kept as it is.
std::string escapeForLog(std::string_view text);

}  // namespace quorin::common
