// A driver client connected to a fake driver on a port of its own.
#pragma once

#include "steamvr/driver_api.h"
#include "tests/support/ports.h"
#include "tests/support/fake_driver.h"

#include <gtest/gtest.h>

#include <memory>

namespace quorin::test {

class ConnectedDriverClient : public ::testing::Test {
protected:
    void SetUp() override {
        port = findFreePortRun(1);
        ASSERT_NE(port, 0);
        ASSERT_TRUE(driver.start(port));
        // The probe allows only 100 ms; on a loaded machine a first attempt can miss it, and the
        // tests want a client whose connect succeeded, with no failure text left behind.
        for (int attempt = 0; attempt < 3; ++attempt) {
            api = steamvr::createDriverApi("127.0.0.1", port, port);
            if (api->connect() == steamvr::ConnectResult::Connected) break;
        }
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
