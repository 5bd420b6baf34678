#pragma once

// A stand-in for the Quorin driver's local HTTP API: an httplib server on 127.0.0.1 that answers
// every request from a script and records what it was sent.
//
//   quorin::test::FakeDriver driver;
//   ASSERT_TRUE(driver.start(27015));                 // or: int port = driver.startOnFreePort();
//   driver.setReply("GET", "/state", {503, "{}"});    // status and body
//   driver.setReply("GET", "/health", quorin::test::FakeReply::stall());  // accept, never answer
//   driver.setReplies("GET", "/training/progress", {first, second});      // in turn, last repeats
//   ... let the client talk to it ...
//   auto sent = driver.requestsTo("PUT", "/settings");  // method, path, headers, body, time
//
// Unscripted routes of the driver's API answer 200 with the body of a healthy, idle driver
// (defaultBody); any other path answers 404. stop() (or the destructor) releases stalled requests;
// a stopped driver is not started again.
//
// The same server runs as the program fake_driver.exe for end-to-end tests:
//   fake_driver.exe --port N [--script FILE] [--record FILE] [--ready-file FILE]
//                   [--stop-file FILE] [--seconds N]
// --script holds a JSON object of replies keyed by "METHOD /path", each
//   {"status": 200, "body": <JSON value or text>, "delayMs": 0, "neverAnswer": false}
//   or an array of such replies played in turn; --record appends one JSON line per request
//   ({"method", "path", "contentType", "body"}); --ready-file is written once the port listens;
//   the program ends when the stop file appears or after --seconds (default 120).
//   It is built as testBinaryDir() / "fake_driver.exe"; runProcess waits for it, so start it on
//   a std::async task and wait for the ready file (tests/steamvr/driver_fake_program_test.cpp).
// Tests that listen on the driver's own ports 27015-27025 take the ctest lock "driver_ports".
//
// FullBacklogListener holds a loopback port whose accept queue is full and is never accepted
// from: connecting to it does not complete, so a client sees its connection timeout.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorin::test {

struct FakeReply {
    int status = 200;
    std::string body = "{}";
    std::chrono::milliseconds delay{0};
    // Reads the request and then never writes an answer, until the peer gives up or stop().
    bool neverAnswer = false;

    static FakeReply stall();
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string contentType;
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::chrono::steady_clock::time_point receivedAt;
};

class FakeDriver {
public:
    FakeDriver();
    ~FakeDriver();

    FakeDriver(const FakeDriver&) = delete;
    FakeDriver& operator=(const FakeDriver&) = delete;

    // Listens on 127.0.0.1:port; false when the port cannot be bound.
    bool start(int port);
    // Listens on a free loopback port and returns it, or -1.
    int startOnFreePort();
    void stop();
    int port() const;

    void setReply(const std::string& method, const std::string& path, FakeReply reply);
    void setReplies(const std::string& method, const std::string& path,
                    std::vector<FakeReply> replies);
    void resetReplies();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(const std::string& method,
                                            const std::string& path) const;
    // Also restarts the count of mostConcurrentRequests.
    void clearRequests();
    // The most requests that were being answered at one time.
    int mostConcurrentRequests() const;
    // True once at least `count` requests have been recorded, false after `timeout`.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // The body an unscripted route of the API answers with.
    static std::string defaultBody(const std::string& method, const std::string& path);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

class FullBacklogListener {
public:
    FullBacklogListener();
    ~FullBacklogListener();

    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;

    // Binds 127.0.0.1:port (0 for any free port) and fills its queue; false on failure.
    bool open(int port);
    int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace quorin::test
