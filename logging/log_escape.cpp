/*
 * Rewrites text for a log by walking it one UTF-8 character at a time through decodeAt. Each
 * control, line-breaking or reordering character, each backslash and each byte that does not start
 * a well-formed character becomes a printable escape. Every other character is copied through as
 * its original bytes. A malformed byte is escaped alone and the walk resumes at the very next
 * byte, so one bad byte never swallows the valid text after it.
 */
#include "logging/log_escape.h"

#include <cstdint>
#include <cstdio>

namespace quorin::common {

namespace {

// One UTF-8 character read from the text: its code point and its length in bytes, or a length of
// 0 when the bytes there are not a well-formed character (overlong forms and surrogates included).
struct Decoded {
    std::uint32_t codePoint = 0;
    std::size_t length = 0;
};

// Needs at < text.size(). Example: bytes C3 A9 give 0x03 from the lead and 0x29 from the
// continuation, so (0x03 << 6) | 0x29 = 0xE9, at least 0x80, so length 2.
Decoded decodeAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    std::uint32_t smallest = 0;
    if (lead < 0x80) {
        return {lead, 1};
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
        smallest = 0x10000;
    } else {
        return {};
    }
    // A sequence cut off by the end of the text is rejected rather than read past it.
    if (at + length > text.size()) {
        return {};
    }
    for (std::size_t index = at + 1; index < at + length; ++index) {
        if ((byte(index) & 0xC0) != 0x80) {
            return {};
        }
        codePoint = (codePoint << 6) | (byte(index) & 0x3F);
    }
    // The smallest bound rejects overlong forms: C0 80 decodes to 0, below 0x80, so it fails.
    if (codePoint < smallest || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return {};
    }
    return {codePoint, length};
}

// Characters that end a line in some viewer, or reorder what follows them on screen.
bool breaksOrDisguisesLine(std::uint32_t codePoint) {
    return (codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x061C ||
           codePoint == 0x200E || codePoint == 0x200F || codePoint == 0x2028 ||
           codePoint == 0x2029 || (codePoint >= 0x202A && codePoint <= 0x202E) ||
           (codePoint >= 0x2066 && codePoint <= 0x2069);
}

void appendHex(std::string& out, const char* format, unsigned value) {
    char escaped[8];
    std::snprintf(escaped, sizeof(escaped), format, value);
    out += escaped;
}

}  // namespace

std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const Decoded decoded = decodeAt(text, at);
        // Example: "\xC3A" escapes C3 as "\xc3", then keeps 'A' as an ordinary character.
        if (decoded.length == 0) {
            appendHex(out, "\\x%02x", static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        const std::uint32_t codePoint = decoded.codePoint;
        if (codePoint == '\n') {
            out += "\\n";
        } else if (codePoint == '\r') {
            out += "\\r";
        } else if (codePoint == '\t') {
            out += "\\t";
        } else if (codePoint == '\\') {
            out += "\\\\";
        } else if (codePoint < 0x20 || codePoint == 0x7F) {
            appendHex(out, "\\x%02x", codePoint);
        } else if (breaksOrDisguisesLine(codePoint)) {
            appendHex(out, "\\u%04x", codePoint);
        } else {
            out.append(text.substr(at, decoded.length));
        }
        at += decoded.length;
    }
    return out;
}

}  // namespace quorin::common
