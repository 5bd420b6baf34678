// Text from the driver reaches quorin.log escaped: one message, one line, whatever the driver sent.

#include "client/quorin_app.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/notices.h"
#include "logging/logger.h"
#include "steamvr/driver_api.h"
#include "tests/support/fake_driver.h"
#include "tests/support/temp_dir.h"

using namespace quorin;
using namespace quorin::apps;

namespace {

std::vector<std::string> linesOf(const std::string& bytes) {
    std::vector<std::string> lines;
    std::istringstream stream(bytes);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

TEST(DriverTextInTheLog, ForgedLinesInTheDriverVersionStayInsideOneLine) {
    test::FakeDriver driver;
    const int port = driver.startOnFreePort();
    ASSERT_GT(port, 0);
    // CR LF that would start a forged line, a NUL and a right-to-left override.
    driver.setReply("GET", "/health",
                    {200, R"({"driver_version":"1.5.2\r\n[12:00:00.000] [ERROR] forged\u0000\u202e",)"
                          R"("driver_audio_enabled":true})"});

    test::TempDir folder;
    const auto logPath = folder / "quorin.log";
    const auto previous = common::getLogger();
    common::setLogger(common::makeMultiSinkLogger({common::makeFileLogSink(logPath)}));
    {
        QuorinApp application;
        application.driverClient = steamvr::createDriverApi("127.0.0.1", port, port);
        versionChecked = false;
        versionBanner.reset();
        // The first probe may miss its 100 ms on a loaded machine; the version is read once.
        for (int attempt = 0; attempt < 5 && !versionChecked; ++attempt) {
            application.lastHealthProbe = {};
            application.pollDriverHealth();
        }
        ASSERT_TRUE(versionChecked);
        ASSERT_TRUE(versionBanner.has_value());
        EXPECT_NE(versionBanner->text.find("\r\n[12:00:00.000] [ERROR] forged"), std::string::npos)
            << "the notice shows the driver's text as it came";
    }
    common::setLogger(previous);

    // Unescaped, the message would take two lines: the warning, and the forged line after it.
    std::vector<std::string> mentions;
    for (const std::string& line : linesOf(test::readFile(logPath))) {
        if (line.find("driver version") != std::string::npos ||
            line.find("forged") != std::string::npos) {
            mentions.push_back(line);
        }
    }
    ASSERT_EQ(mentions.size(), 1u);
    EXPECT_NE(mentions[0].find("] [WARN] driver version '1.5.2\\r\\n[12:00:00.000] [ERROR] forged"
                               "\\x00\\u202e' does not match client '1.6.0'"),
              std::string::npos)
        << mentions[0];
}

}  // namespace
