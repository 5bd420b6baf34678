// Loopback ports for tests that listen, which run beside other test programs.
#pragma once

#include <winsock2.h>

namespace quorin::test {

// The IPv4 loopback address with `port`, ready for bind or connect.
sockaddr_in loopbackAddress(int port);

// The first of `count` consecutive loopback ports that nothing listens on at the moment, away
// from the driver's own range; 0 when none is found.
int findFreePortRun(int count);

// True when nothing listens on the loopback port (a bind to it succeeds). Winsock must be started.
bool loopbackPortIsFree(int port);

}  // namespace quorin::test
