#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

using namespace quorin::test;

TEST(QuorinExe, WiresTheLogFileBeforeAnythingElse) {
    const auto log = roamingAppDataDir() / "Quorin" / "quorin.log";
    std::error_code ec;
    std::filesystem::remove(log, ec);

    // A one-shot mode that ends at once and touches nothing: without an OpenVR runtime the manifest
    // removal fails right after the wiring.
    const auto result = runProcess(quorinExePath(), {L"--unregister-vrmanifest", L"--no-such-flag"});
    ASSERT_TRUE(result.started) << result.standardError;
    EXPECT_FALSE(result.timedOut);

    const std::string bytes = readFile(log);
    const std::string first = bytes.substr(0, bytes.find('\n'));
    const std::regex wiring(R"(\[[0-9:.]{12}\] \[INFO\] Quorin client logger wired \(file: (.*)\))");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(first, match, wiring)) << first;
    EXPECT_TRUE(match[1].str().ends_with("AppData\\Roaming\\Quorin\\quorin.log")) << match[1];
    // The same line went to standard error first.
    EXPECT_NE(result.standardError.find("] [INFO] Quorin client logger wired (file: "), std::string::npos);
}
