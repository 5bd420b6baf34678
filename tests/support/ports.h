// Loopback ports for tests that listen, which run beside other test programs.
#pragma once

namespace quorin::test {

// The first of `count` consecutive loopback ports that nothing listens on at the moment, away
// from the driver's own range; 0 when none is found.
int findFreePortRun(int count);

// True when nothing listens on the loopback port (a bind to it succeeds). Winsock must be started.
bool loopbackPortIsFree(int port);

}  // namespace quorin::test
