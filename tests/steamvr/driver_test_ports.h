// Loopback ports for the driver tests, which run beside other test programs.
#pragma once

namespace quorin::test {

// The first of `count` consecutive loopback ports that nothing listens on at the moment, away
// from the driver's own range; 0 when none is found.
int findFreePortRun(int count);

}  // namespace quorin::test
