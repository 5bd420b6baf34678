/*
 * Exercises the client's connect probe over a range of three local ports, where each test decides
 * which ports have a fake driver behind them and how it answers. It checks the result of connect,
 * the connected flag, the chosen port and the last-error text, along with the exact log lines each
 * step writes. Later tests cover a repeated connect, a connection lost by a query, and the log
 * written by disconnect and by destruction.
 */
#include "steamvr/driver_api.h"
#include "tests/steamvr/driver_client_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quorin;
using namespace quorin::steamvr;
using quorin::common::LogLevel;
using quorin::test::FakeDriver;
using quorin::test::FakeReply;

namespace {

// Both texts are expected verbatim twice: as getLastError() and as the WARN line the failed
// connect logs.
const std::string kNotListening = "Driver not listening on any port (ECONNREFUSED on all ports)";
const std::string kSlow = "Driver responded slowly (timeout) on at least one port";

class DriverConnect : public ::testing::Test {
protected:
    void SetUp() override {
        // Returns the first of three consecutive free ports, or 0 if none was found; nothing
        // listens on them until a test starts a FakeDriver.
        first = test::findFreePortRun(3);
        ASSERT_NE(first, 0);
    }

    std::unique_ptr<IDriverApi> client() { return createDriverApi("127.0.0.1", first, first + 2); }

    // A client of the three ports that has connected to `driver`, with the log and the driver's
    // record holding only what the connecting probe did.
    std::unique_ptr<IDriverApi> connectedClient(FakeDriver& driver) {
        return test::connectedClient(first, first + 2, [&] {
            log.clear();
            driver.clearRequests();
        });
    }

    // Counts exact matches of level and message, so a line logged twice yields 2 and the tests
    // expecting 1 catch repeats.
    int countMessages(LogLevel level, const std::string& text) const {
        const auto lines = log.lines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.level == level && line.message == text;
        }));
    }

    int first = 0;
    // Captures from DEBUG up, so the per-port "Trying port" lines are visible.
    test::LogCapture log{LogLevel::DEBUG};
};

// No driver is started, so all three ports refuse and the client reports port 0.
TEST_F(DriverConnect, EveryPortRefusingIsNotFound) {
    auto api = client();
    EXPECT_EQ(api->connect(), ConnectResult::NotFound);
    EXPECT_FALSE(api->isConnected());
    EXPECT_EQ(api->getPort(), 0);
    EXPECT_EQ(api->getLastError(), kNotListening);
    EXPECT_EQ(countMessages(LogLevel::INFO, "Connecting to Quorin driver..."), 1);
    EXPECT_EQ(countMessages(LogLevel::WARN, kNotListening), 1);
}

// With the driver only on first+2, each earlier port is tried and logged once, and the driver sees
// exactly one request, the GET /health probe.
TEST_F(DriverConnect, ThirdPortAnswersAfterTwoRefuse) {
    FakeDriver driver;
    ASSERT_TRUE(driver.start(first + 2));
    auto api = connectedClient(driver);
    EXPECT_TRUE(api->isConnected());
    EXPECT_EQ(api->getPort(), first + 2);
    EXPECT_EQ(api->getLastError(), "");
    for (int port = first; port <= first + 2; ++port) {
        EXPECT_EQ(countMessages(LogLevel::DEBUG, "Trying port " + std::to_string(port) + "..."), 1);
    }
    EXPECT_EQ(countMessages(LogLevel::INFO,
                            "Connected to Quorin driver on port " + std::to_string(first + 2)),
              1);
    const auto probes = driver.requests();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].method, "GET");
    EXPECT_EQ(probes[0].path, "/health");
}

// The other two ports refuse, yet a single 404 from /health turns the whole result into Timeout
// rather than NotFound.
TEST_F(DriverConnect, OtherStatusOnOnePortIsTimeout) {
    FakeDriver driver;
    ASSERT_TRUE(driver.start(first + 1));
    driver.setReply("GET", "/health", {404, "{}"});
    auto api = client();
    EXPECT_EQ(api->connect(), ConnectResult::Timeout);
    EXPECT_FALSE(api->isConnected());
    EXPECT_EQ(api->getLastError(), kSlow);
    EXPECT_EQ(countMessages(LogLevel::WARN, kSlow), 1);
}

// The stalled reply keeps the socket open without an answer, so only the client's own timeout can
// end connect.
TEST_F(DriverConnect, PortThatAcceptsAndNeverAnswersIsTimeout) {
    FakeDriver driver;
    ASSERT_TRUE(driver.start(first));
    driver.setReply("GET", "/health", FakeReply::stall());
    auto api = client();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(api->connect(), ConnectResult::Timeout);
    // Bounded by the probe's 100 ms read timeout, not by the server.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(api->getLastError(), kSlow);
}

// The listener never completes the handshake: at least 80 ms elapsed shows the client waited on
// the connect instead of being refused, and that wait still counts as NotFound.
TEST_F(DriverConnect, ConnectionThatIsNeverCompletedCountsAsNotListening) {
    test::FullBacklogListener unaccepted;
    ASSERT_TRUE(unaccepted.open(0));
    auto api = createDriverApi("127.0.0.1", unaccepted.port(), unaccepted.port());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(api->connect(), ConnectResult::NotFound);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, std::chrono::milliseconds(80)) << "the connect was refused, not timed out";
    EXPECT_LT(elapsed, std::chrono::seconds(2));
    EXPECT_EQ(api->getLastError(), kNotListening);
}

// A 3 MiB body with status 200 still connects.
TEST_F(DriverConnect, ProbeGoesByTheStatusWhateverTheBody) {
    FakeDriver driver;
    ASSERT_TRUE(driver.start(first));
    driver.setReply("GET", "/health", {200, std::string(3 * 1024 * 1024, '#')});
    auto api = connectedClient(driver);
    EXPECT_TRUE(api->isConnected());
    EXPECT_EQ(api->getPort(), first);
}

// A connect on a connected client returns Connected without sending a request or writing a log
// line.
TEST_F(DriverConnect, AlreadyConnectedSendsNothingAndLogsNothing) {
    FakeDriver driver;
    ASSERT_TRUE(driver.start(first));
    auto api = connectedClient(driver);
    ASSERT_TRUE(api->isConnected());
    driver.clearRequests();
    log.clear();
    EXPECT_EQ(api->connect(), ConnectResult::Connected);
    EXPECT_TRUE(driver.requests().empty());
    EXPECT_TRUE(log.lines().empty());
}

// The failed first connect's text is still the last error after the later success.
TEST_F(DriverConnect, SuccessAfterFailureKeepsTheFailureText) {
    // Each attempt starts over, since a missed probe would leave a text of its own.
    bool connected = false;
    for (int attempt = 0; attempt < test::kProbeAttempts && !connected; ++attempt) {
        test::pauseBeforeAttempt(attempt);
        auto api = client();
        ASSERT_EQ(api->connect(), ConnectResult::NotFound);
        FakeDriver driver;
        ASSERT_TRUE(driver.start(first + 1));
        connected = api->connect() == ConnectResult::Connected;
        if (connected) {
            EXPECT_EQ(api->getLastError(), kNotListening);
        }
    }
    EXPECT_TRUE(connected);
}

// Since first+1 > first, the range holds no port, yet connect still logs its start and the
// not-listening warning.
TEST_F(DriverConnect, EmptyRangeIsNotFound) {
    auto api = createDriverApi("127.0.0.1", first + 1, first);
    EXPECT_EQ(api->connect(), ConnectResult::NotFound);
    EXPECT_EQ(countMessages(LogLevel::INFO, "Connecting to Quorin driver..."), 1);
    EXPECT_EQ(countMessages(LogLevel::WARN, kNotListening), 1);
}

// Creating the client logs its host and port range and touches no socket.
TEST_F(DriverConnect, CreationLogsTheRangeAndDoesNoIO) {
    FakeDriver driver;
    ASSERT_TRUE(driver.start(first));
    auto api = client();
    EXPECT_EQ(countMessages(LogLevel::DEBUG, "DriverApi created (host: 127.0.0.1, ports: " +
                                                 std::to_string(first) + "-" +
                                                 std::to_string(first + 2) + ")"),
              1);
    EXPECT_FALSE(api->isConnected());
    EXPECT_TRUE(driver.requests().empty());
}

TEST_F(DriverConnect, DisconnectOnlyActsWhenConnected) {
    FakeDriver driver;
    ASSERT_TRUE(driver.start(first + 1));
    auto api = connectedClient(driver);
    ASSERT_TRUE(api->isConnected());

    // A query without an answer loses the connection but keeps the port.
    driver.setReply("GET", "/state", FakeReply::stall());
    // The stalled /state query clears the connected flag but leaves the port set, so the
    // disconnect below has nothing to do and logs nothing.
    EXPECT_FALSE(api->getState());
    EXPECT_FALSE(api->isConnected());
    EXPECT_EQ(api->getPort(), first + 1);
    log.clear();
    api->disconnect();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(api->getPort(), first + 1);

    driver.resetReplies();
    ASSERT_TRUE(test::reconnect(*api));
    log.clear();
    api->disconnect();
    // A disconnect from a real connection logs once, resets the port to 0 and sends the driver no
    // POST /disconnect.
    EXPECT_EQ(countMessages(LogLevel::INFO, "Disconnecting from Quorin driver"), 1);
    EXPECT_FALSE(api->isConnected());
    EXPECT_EQ(api->getPort(), 0);
    EXPECT_TRUE(driver.requestsTo("POST", "/disconnect").empty());
}

TEST_F(DriverConnect, DestroyingLogsTheDisconnectOnlyWhenConnected) {
    FakeDriver driver;
    ASSERT_TRUE(driver.start(first));
    {
        auto api = connectedClient(driver);
        ASSERT_TRUE(api->isConnected());
        log.clear();
    }
    // Destroying a connected client logs the disconnect; destroying one that never connected logs
    // nothing.
    EXPECT_EQ(countMessages(LogLevel::INFO, "Disconnecting from Quorin driver"), 1);
    log.clear();
    { auto api = client(); }
    EXPECT_EQ(countMessages(LogLevel::INFO, "Disconnecting from Quorin driver"), 0);
}

}  // namespace
