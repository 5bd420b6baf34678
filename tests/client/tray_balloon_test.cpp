/*
 * Checks first_launch_balloon against a fake shell and a local fake driver server. A balloon is
 * offered only on a silent start while shownTrayNotification is false. The call then sets that
 * flag in memory, sends it with PUT /settings when a driver client is given, and logs whether the
 * shell accepted. The fixture connects a real driver client to the fake server, so the recorded
 * requests are the ones the function sent.
 */
#include "client/tray.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "steamvr/driver_api.h"
#include "tests/support/fake_driver.h"
#include "tests/support/log_capture.h"

using namespace quorin::apps;
using quorin::common::LogLevel;
using quorin::test::FakeDriver;

namespace {

// Records each balloon asked for and answers with a fixed accept value.
class FakeShellSeam : public IShellNotifySeam {
public:
    explicit FakeShellSeam(bool accept) : accept(accept) {}
    bool showBalloon(const wchar_t* title, const wchar_t* text) override {
        balloons.push_back({title, text});
        return accept;
    }
    struct Balloon {
        std::wstring title;
        std::wstring text;
    };
    std::vector<Balloon> balloons;

private:
    bool accept;
};

class BalloonTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(driver.startOnFreePort(), 0);
        // Both port arguments name the one fake server.
        client = quorin::steamvr::createDriverApi("127.0.0.1", driver.port(), driver.port());
        // A fresh server under Wine may answer the first probe slowly.
        for (int attempt = 0; attempt < 20 && client->connect() != quorin::steamvr::ConnectResult::Connected;
             ++attempt) {
        }
        // Drops the connection probes, so tests see only what first_launch_balloon sends.
        driver.clearRequests();
    }

    FakeDriver driver;
    std::unique_ptr<quorin::steamvr::IDriverApi> client;
    std::unique_ptr<quorin::core::IConfigManager> config = quorin::core::createConfigManager();
};

TEST_F(BalloonTest, ShownOnceAndTheFlagIsSentWhateverTheShellSays) {
    struct Case {
        bool shellAccepts;
        LogLevel level;
        const char* line;
    };
    const Case cases[] = {
        {true, LogLevel::INFO, "tray balloon fired (first silent launch)"},
        {false, LogLevel::WARN, "tray balloon suppressed by Shell (Focus Assist?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Reset for each case, because the previous case's first call set the flag.
        config->config().shownTrayNotification = false;
        driver.clearRequests();
        FakeShellSeam seam(c.shellAccepts);
        quorin::test::LogCapture log;

        // The third argument marks a silent start. The flag is set and sent even when the shell
        // refuses.
        first_launch_balloon(&seam, config.get(), true, client.get());
        ASSERT_EQ(seam.balloons.size(), 1u);
        EXPECT_EQ(seam.balloons[0].title, L"Quorin");
        EXPECT_EQ(seam.balloons[0].text, L"Running in the system tray. Click the icon to open.");
        EXPECT_TRUE(config->config().shownTrayNotification);
        const auto sent = driver.requestsTo("PUT", "/settings");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].body.find("\"shownTrayNotification\":true"), std::string::npos) << sent[0].body;
        EXPECT_TRUE(log.contains(c.level, c.line));

        // With the flag now true, the second call sends nothing and shows nothing.
        first_launch_balloon(&seam, config.get(), true, client.get());
        EXPECT_EQ(seam.balloons.size(), 1u) << "never a second balloon";
        EXPECT_EQ(driver.requestsTo("PUT", "/settings").size(), 1u);
    }
}

TEST_F(BalloonTest, NormalStartOrShownBeforeOffersNothing) {
    FakeShellSeam seam(true);
    // A normal start also leaves the flag untouched.
    first_launch_balloon(&seam, config.get(), false, client.get());
    EXPECT_FALSE(config->config().shownTrayNotification);

    config->config().shownTrayNotification = true;
    first_launch_balloon(&seam, config.get(), true, client.get());

    EXPECT_TRUE(seam.balloons.empty());
    EXPECT_TRUE(driver.requests().empty());
}

TEST_F(BalloonTest, RefusedSettingsKeepTheFlagInMemory) {
    // The log reports this 400 reply as status=1, so the logged status is not the HTTP code.
    driver.setReply("PUT", "/settings", {400, R"({"field":"shownTrayNotification","reason":"nope"})"});
    FakeShellSeam seam(true);
    quorin::test::LogCapture log;
    first_launch_balloon(&seam, config.get(), true, client.get());
    EXPECT_TRUE(config->config().shownTrayNotification);
    EXPECT_TRUE(log.contains(LogLevel::WARN,
                             "first_launch_balloon: PUT /settings non-Ok (status=1); flag still flipped in-memory"));
    EXPECT_TRUE(log.contains(LogLevel::INFO, "tray balloon fired (first silent launch)"));
}

TEST_F(BalloonTest, WithoutADriverClientOnlyTheMemoryChanges) {
    FakeShellSeam seam(true);
    // A null client skips the PUT, but the balloon and the in-memory flag still happen.
    first_launch_balloon(&seam, config.get(), true, nullptr);
    EXPECT_EQ(seam.balloons.size(), 1u);
    EXPECT_TRUE(config->config().shownTrayNotification);
    EXPECT_TRUE(driver.requests().empty());
}

}  // namespace
