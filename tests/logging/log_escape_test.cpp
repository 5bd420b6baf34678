/*
 * Checks that escapeForLog turns any text into a single printable log line. Control bytes, the
 * backslash, invisible direction marks, Unicode line breaks and malformed UTF-8 come out as
 * escapes, while well-formed UTF-8 passes through as it is. The first test runs a table of input
 * and expected output; the second feeds every single byte value and checks that only printable
 * ASCII comes back.
 */
#include "logging/log_escape.h"

#include <gtest/gtest.h>

#include <string>

using quorin::common::escapeForLog;

namespace {

TEST(LogEscape, WritesWhatCouldBreakOrDisguiseALineAsEscapes) {
    struct Case {
        const char* name;
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"plain text", "1.6.0", "1.6.0"},
        {"other UTF-8 kept", "Stra\xc3\x9f" "e \xe2\x80\x94 \xf0\x9f\x8e\xa4", "Stra\xc3\x9f" "e \xe2\x80\x94 \xf0\x9f\x8e\xa4"},
        {"forged line", "1.5\r\n[12:00:00.000] [INFO] forged", "1.5\\r\\n[12:00:00.000] [INFO] forged"},
        {"tab", "a\tb", "a\\tb"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"escape and DEL", "\x1b[2J\x7f", "\\x1b[2J\\x7f"},
        {"backslash", "C:\\n", "C:\\\\n"},
        {"right-to-left override", "gpj.\xe2\x80\xae" "exe", "gpj.\\u202eexe"},
        {"isolates and marks", "\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c", "\\u2066\\u2069\\u200f\\u061c"},
        {"next line and line separator", "a\xc2\x85" "b\xe2\x80\xa8" "c", "a\\u0085b\\u2028c"},
        {"stray byte", "v\xff", "v\\xff"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"cut-off character", "x\xe2\x80", "x\\xe2\\x80"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeForLog(c.text), c.logged) << c.name;
    }
}

TEST(LogEscape, NoSingleByteLeavesAControlCharacterBehind) {
    // A byte of 0x80 or above on its own is never valid UTF-8, so these 128 values must come out
    // as ASCII escapes too.
    for (int value = 0; value < 256; ++value) {
        const std::string logged = escapeForLog(std::string(1, static_cast<char>(value)));
        for (const char byte : logged) {
            const auto code = static_cast<unsigned char>(byte);
            EXPECT_TRUE(code >= 0x20 && code < 0x7f) << "byte " << value << " gave " << logged;
        }
    }
}

}  // namespace
