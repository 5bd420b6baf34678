// A program of its own, with this one test: the refusal of the socket option is logged once per
// process, so the test must see the first socket the link makes in its process.
#include "steamvr/driver_api.h"
#include "steamvr/driver_transport.h"
#include "tests/steamvr/driver_client_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quorin;
using namespace quorin::steamvr;
using quorin::common::LogLevel;

namespace {

TEST(DriverSocketOptionRefusal, IsLoggedAtDebugOncePerProcess) {
    test::LogCapture log{LogLevel::DEBUG};
    ASSERT_EQ(driverSocketsMade(), 0u) << "another test of this program made a socket first";
    const bool refused = test::systemRefusesNoSynRetransmission();
    const int first = test::findFreePortRun(3);
    ASSERT_NE(first, 0);

    auto api = createDriverApi("127.0.0.1", first, first + 2);
    EXPECT_EQ(api->connect(), ConnectResult::NotFound);
    EXPECT_EQ(api->connect(), ConnectResult::NotFound);
    EXPECT_EQ(driverSocketsMade(), 6u);

    const auto lines = log.lines();
    const auto refusals = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.message.starts_with("SIO_TCP_INITIAL_RTO refused");
    });
    EXPECT_EQ(refusals, refused ? 1 : 0);
    for (const auto& line : lines) {
        if (line.message.starts_with("SIO_TCP_INITIAL_RTO refused")) {
            EXPECT_EQ(line.level, LogLevel::DEBUG);
        }
    }
}

}  // namespace
