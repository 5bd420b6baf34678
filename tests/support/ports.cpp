/*
 * Finds loopback TCP ports that a bind can take. findFreePortRun walks the 20000-26999 band from a
 * start point chosen by process id. It tests each port of a candidate run with loopbackPortIsFree,
 * which binds a throwaway socket and closes it at once, so a port is known free only as of that
 * probe.
 */
#include "tests/support/ports.h"

#include <winsock2.h>
#include <windows.h>

namespace quorin::test {

sockaddr_in loopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool loopbackPortIsFree(int port) {
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe == INVALID_SOCKET) {
        return false;
    }
    const sockaddr_in address = loopbackAddress(port);
    const bool free = bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    closesocket(probe);
    return free;
}

int findFreePortRun(int count) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return 0;
    }
    // Test programs run side by side: each starts its search somewhere else in 20000-26999,
    // below the driver's 27015-27025 and the system's ephemeral ports.
    static int next = 20000 + static_cast<int>(GetCurrentProcessId() * 7919 % 6000);
    int found = 0;
    for (int tries = 0; tries < 200 && found == 0; ++tries) {
        const int first = next;
        // next is static, so later calls go on from here. Each step skips the run plus one port
        // and wraps to 20000 near the top: from 20000 with count 3, the next search starts at
        // 20004.
        next = next + count + 1 > 26999 ? 20000 : next + count + 1;
        bool allFree = true;
        for (int port = first; port < first + count && allFree; ++port) {
            allFree = loopbackPortIsFree(port);
        }
        if (allFree) {
            found = first;
        }
    }
    WSACleanup();
    return found;
}

}  // namespace quorin::test
