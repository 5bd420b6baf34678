// Every socket of the driver link is made after asking the system not to retransmit its SYN, so
// that a port with no driver is refused at once on Windows; a system that refuses the request
// (Wine does) must see the same outcomes as before.
#include "steamvr/driver_api.h"
#include "steamvr/driver_transport.h"
#include "tests/steamvr/driver_client_fixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace quorin;
using namespace quorin::steamvr;
using quorin::test::FakeDriver;
using quorin::test::FakeReply;

namespace {

struct ProbeCase {
    const char* name;
    // Scripts the driver for the range of three ports from `first`; false when the port is taken.
    std::function<bool(FakeDriver& driver, int first)> arrange;
    ConnectResult expected;
    // One connect per port the probe reaches.
    std::uint64_t sockets;
};

class ProbeWithTheSocketOption : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeWithTheSocketOption, EndsAsWithoutIt) {
    const ProbeCase& c = GetParam();
    SCOPED_TRACE(test::systemRefusesNoSynRetransmission() ? "this system refuses the option"
                                                          : "this system takes the option");
    const int first = test::findFreePortRun(3);
    ASSERT_NE(first, 0);
    FakeDriver driver;
    ASSERT_TRUE(c.arrange(driver, first));

    // A probe that a loaded machine let run past its 100 ms is made again on a fresh client; what
    // is counted is the attempt that ended as expected.
    ConnectResult outcome = ConnectResult::OtherError;
    std::uint64_t made = 0;
    for (int attempt = 0; attempt < test::kProbeAttempts && outcome != c.expected; ++attempt) {
        test::pauseBeforeAttempt(attempt);
        auto api = createDriverApi("127.0.0.1", first, first + 2);
        const std::uint64_t before = driverSocketsMade();
        outcome = api->connect();
        made = driverSocketsMade() - before;
    }
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(made, c.sockets);
}

INSTANTIATE_TEST_SUITE_P(
    DriverSocketOption, ProbeWithTheSocketOption,
    ::testing::Values(
        ProbeCase{"NoDriverIsNotFound", [](FakeDriver&, int) { return true; },
                  ConnectResult::NotFound, 3},
        ProbeCase{"DriverOnTheSecondPortIsConnected",
                  [](FakeDriver& driver, int first) { return driver.start(first + 1); },
                  ConnectResult::Connected, 2},
        ProbeCase{"OtherStatusIsTimeout",
                  [](FakeDriver& driver, int first) {
                      driver.setReply("GET", "/health", {404, "{}"});
                      return driver.start(first + 1);
                  },
                  ConnectResult::Timeout, 3},
        ProbeCase{"PortThatNeverAnswersIsTimeout",
                  [](FakeDriver& driver, int first) {
                      driver.setReply("GET", "/health", FakeReply::stall());
                      return driver.start(first);
                  },
                  ConnectResult::Timeout, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DriverSocketOption, ConnectionNeverCompletedStillCountsAsNotListening) {
    test::FullBacklogListener unaccepted;
    ASSERT_TRUE(unaccepted.open(0));
    auto api = createDriverApi("127.0.0.1", unaccepted.port(), unaccepted.port());
    const std::uint64_t before = driverSocketsMade();
    EXPECT_EQ(api->connect(), ConnectResult::NotFound);
    EXPECT_EQ(driverSocketsMade() - before, 1u);
}

struct Request {
    const char* name;
    std::function<void(IDriverApi&)> send;
};

// Each request of the link, on a connected client, makes one socket of its own, with the option.
class EveryRequestWithTheSocketOption : public test::ConnectedDriverClient,
                                        public ::testing::WithParamInterface<Request> {};

TEST_P(EveryRequestWithTheSocketOption, MakesOneSocket) {
    const std::uint64_t before = driverSocketsMade();
    GetParam().send(*api);
    EXPECT_EQ(driverSocketsMade() - before, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    DriverSocketOption, EveryRequestWithTheSocketOption,
    ::testing::Values(
        Request{"GetStatus", [](IDriverApi& a) { a.getStatus(); }},
        Request{"IsDetectionActive", [](IDriverApi& a) { a.isDetectionActive(); }},
        Request{"GetState", [](IDriverApi& a) { a.getState(); }},
        Request{"GetSettings", [](IDriverApi& a) { a.getSettings(); }},
        Request{"GetDevices", [](IDriverApi& a) { a.getDevices(); }},
        Request{"GetTelemetryLevel", [](IDriverApi& a) { a.getTelemetryLevel(); }},
        Request{"GetTrainingProgress", [](IDriverApi& a) { a.getTrainingProgress(); }},
        Request{"GetHealth", [](IDriverApi& a) { a.getHealth(); }},
        Request{"PutSettings", [](IDriverApi& a) { a.putSettings(core::Config{}); }},
        Request{"ClearError", [](IDriverApi& a) { a.clearError(); }},
        Request{"StartTraining", [](IDriverApi& a) { a.startTraining(); }},
        Request{"FinalizeTraining",
                [](IDriverApi& a) { a.finalizeTraining(true, std::nullopt, std::nullopt); }},
        Request{"CancelTraining", [](IDriverApi& a) { a.cancelTraining(); }},
        Request{"RecomputeThresholds", [](IDriverApi& a) { a.recomputeThresholds(0.5f); }},
        Request{"DebugTrigger", [](IDriverApi& a) { a.debugTrigger(); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
