#include "tests/support/fake_driver.h"
#include "tests/support/hostile_peer.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <chrono>
#include <thread>

using namespace quorin::test;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstDriverPort = 27015;
constexpr int kLastDriverPort = 27025;
const std::string kRefusedText = "--debug-trigger: connection refused (driver not running?)";
const std::string kHttpErrorText =
    "--debug-trigger: HTTP error (driver reachable but route refused)";

// The text on a line of its own: followed by a line break.
bool hasLine(const std::string& output, const std::string& text) {
    const auto found = output.find(text);
    if (found == std::string::npos) return false;
    const auto after = found + text.size();
    return after < output.size() && (output[after] == '\r' || output[after] == '\n');
}

class DebugTriggerMode : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        // The driver's ports are fixed; another program on this machine may hold one for a while.
        for (int attempt = 0; attempt < 30 && !driverPortsFree(); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!driverPortsFree()) {
            GTEST_SKIP() << "something else listens on a port of 27015-27025";
        }
    }

    void TearDown() override { WSACleanup(); }

    static bool driverPortsFree() {
        for (int port = kFirstDriverPort; port <= kLastDriverPort; ++port) {
            if (!loopbackPortIsFree(port)) return false;
        }
        return true;
    }

    static ProcessResult runDebugTrigger() {
        return runProcess(quorinExePath(), {L"--debug-trigger"});
    }
};

TEST_F(DebugTriggerMode, NothingListeningExitsWithTwo) {
    const auto result = runDebugTrigger();
    ASSERT_TRUE(result.started) << result.standardError;
    EXPECT_EQ(result.exitCode, 2u);
    EXPECT_TRUE(hasLine(result.standardError, kRefusedText)) << result.standardError;
}

TEST_F(DebugTriggerMode, DriverOnALaterPortIsFoundAndTriggered) {
    FakeDriver driver;
    ASSERT_TRUE(driver.start(kFirstDriverPort + 2));
    const auto result = runDebugTrigger();
    ASSERT_TRUE(result.started) << result.standardError;
    EXPECT_EQ(result.exitCode, 0u) << result.standardError;
    EXPECT_EQ(result.standardError.find("--debug-trigger:"), std::string::npos)
        << result.standardError;
    EXPECT_EQ(driver.requestsTo("POST", "/debug/trigger").size(), 1u);
    // The short-lived client disconnects, and says so, when it is released.
    EXPECT_NE(result.standardError.find("Disconnecting from Quorin driver"), std::string::npos)
        << result.standardError;
}

TEST_F(DebugTriggerMode, RefusedRouteExitsWithOne) {
    FakeDriver driver;
    ASSERT_TRUE(driver.start(kFirstDriverPort));
    driver.setReply("POST", "/debug/trigger", {500, R"({"error":"no"})"});
    const auto result = runDebugTrigger();
    ASSERT_TRUE(result.started) << result.standardError;
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_TRUE(hasLine(result.standardError, kHttpErrorText)) << result.standardError;
    EXPECT_EQ(driver.requestsTo("POST", "/debug/trigger").size(), 1u);
}

// A driver port held by a program that answers with a 30000-character status line (which once
// overflowed the stack) or trickles its answer (which once held the mode for as long as it
// liked): the probe counts it as slow, the trigger finds no driver, and the mode ends promptly.
TEST_F(DebugTriggerMode, HostilePortEndsWithTwoWithinFiveSeconds) {
    struct Case {
        const char* name;
        HostileMode mode;
        int port;
    };
    const Case cases[] = {
        {"over-long status line", HostileMode::LongStatusLine, kFirstDriverPort},
        {"trickled answer", HostileMode::Trickle, kFirstDriverPort + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostilePeer peer;
        ASSERT_TRUE(peer.start(c.port));
        peer.setMode(c.mode);
        const auto started = std::chrono::steady_clock::now();
        const auto result = runDebugTrigger();
        const auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(result.started) << result.standardError;
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 2u) << result.standardError;
        EXPECT_TRUE(hasLine(result.standardError, kRefusedText)) << result.standardError;
        EXPECT_LT(elapsed, 5s);
        EXPECT_GT(peer.connectionsAccepted(), 0);
    }
}

}  // namespace
