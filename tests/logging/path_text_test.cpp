/*
 * Checks that pathToUtf8 converts a wide path to UTF-8, gives an empty string for an empty path,
 * and replaces an unpaired surrogate instead of throwing.
 */
#include "logging/path_text.h"

#include <gtest/gtest.h>

using quorin::common::pathToUtf8;

TEST(PathText, GivesUtf8AndNeverThrowsOnUnpairedSurrogates) {
    EXPECT_EQ(pathToUtf8(std::filesystem::path(L"C:\\Users\\J\u00f6rg\\\u30c6.log")),
              "C:\\Users\\J\xc3\xb6rg\\\xe3\x83\x86.log");
    EXPECT_EQ(pathToUtf8(std::filesystem::path()), "");
    const std::wstring broken = std::wstring(L"a") + wchar_t(0xD800) + L"b";
    // The lone high surrogate 0xD800 becomes EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(pathToUtf8(std::filesystem::path(broken)), "a\xef\xbf\xbd" "b");
}
