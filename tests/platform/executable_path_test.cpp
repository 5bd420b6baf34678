/*
 * Checks that executablePath reports no error and returns the absolute path of an existing regular
 * file named like this test binary.
 */
#include "platform/windows/executable_path.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(ExecutablePath, NamesTheRunningProgramInFull) {
    const quorin::platform::ExecutablePath executable = quorin::platform::executablePath();
    EXPECT_EQ(executable.error, 0u);
    const fs::path path(executable.path);
    EXPECT_TRUE(path.is_absolute()) << path;
    EXPECT_EQ(path.filename(), "platform_windows_tests.exe");
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
}
