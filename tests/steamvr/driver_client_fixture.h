// A driver client connected to a fake driver on a port of its own.
#pragma once

#include "steamvr/driver_api.h"
#include "tests/support/ports.h"
#include "tests/support/fake_driver.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <mstcpip.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace quorin::test {

// The probe gives each port 100 ms to answer, which a loaded machine now and then misses without
// anything being wrong with the client. Where a test needs an answer rather than testing that
// limit, it tries a few times, each time after a longer pause, so that a burst of load can pass.
inline constexpr int kProbeAttempts = 6;

// Before the attempt numbered `attempt`, counted from 0: no pause before the first.
inline void pauseBeforeAttempt(int attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100) * attempt);
}

// A fresh client for the ports first to last per attempt, so that no failed attempt leaves its
// text behind, until one connects; `beforeEachAttempt` runs first each time, so that what a test
// counts afterwards is what the attempt that connected did. The last client when none connects.
inline std::unique_ptr<steamvr::IDriverApi> connectedClient(
    int first, int last, const std::function<void()>& beforeEachAttempt = {}) {
    std::unique_ptr<steamvr::IDriverApi> api;
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        pauseBeforeAttempt(attempt);
        if (beforeEachAttempt) beforeEachAttempt();
        api = steamvr::createDriverApi("127.0.0.1", first, last);
        if (api->connect() == steamvr::ConnectResult::Connected) break;
    }
    return api;
}

// Connects a client that has lost its connection again, trying a few times on the same client.
inline bool reconnect(steamvr::IDriverApi& api) {
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        pauseBeforeAttempt(attempt);
        if (api.connect() == steamvr::ConnectResult::Connected) return true;
    }
    return false;
}

// Whether this system refuses the request for no SYN retransmission that the link makes of each
// of its sockets (Wine does, and Windows before 8), asked of a socket of the test's own.
inline bool systemRefusesNoSynRetransmission() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return true;
    }
    const SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    TCP_INITIAL_RTO_PARAMETERS parameters{TCP_INITIAL_RTO_UNSPECIFIED_RTT,
                                          TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS};
    DWORD returned = 0;
    const bool refused =
        sock == INVALID_SOCKET ||
        WSAIoctl(sock, SIO_TCP_INITIAL_RTO, &parameters, sizeof(parameters), nullptr, 0,
                 &returned, nullptr, nullptr) != 0;
    if (sock != INVALID_SOCKET) {
        closesocket(sock);
    }
    WSACleanup();
    return refused;
}

class ConnectedDriverClient : public ::testing::Test {
protected:
    void SetUp() override {
        port = findFreePortRun(1);
        ASSERT_NE(port, 0);
        ASSERT_TRUE(driver.start(port));
        api = connectedClient(port, port);
        ASSERT_TRUE(api->isConnected());
        driver.clearRequests();
    }

    void reply(const std::string& method, const std::string& path, int status,
               const std::string& body) {
        driver.setReply(method, path, {status, body});
    }

    int port = 0;
    FakeDriver driver;
    std::unique_ptr<steamvr::IDriverApi> api;
};

}  // namespace quorin::test
