// The socket side of the driver link: one bounded HTTP exchange with the driver on a client of its
// own. The only part of the link that knows cpp-httplib; what it hands back is its own.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace quorin::steamvr {

// A route's two timeouts, as seconds plus microseconds. The whole exchange ends by their sum.
struct Timeouts {
    std::time_t connectSeconds;
    std::time_t connectMicroseconds;
    std::time_t readSeconds;
    std::time_t readMicroseconds;
};

// Why an exchange got no answer. The callers tell a connection that failed (refused, or nothing
// there) and one not made within its timeout from every other failure.
enum class ExchangeError {
    None,
    ConnectionFailed,
    ConnectionTimedOut,
    Other,
};

enum class AnswerBody { Ignore, Read };

struct Exchange {
    bool answered = false;
    int status = 0;
    ExchangeError error = ExchangeError::None;
    std::string body;
};

// One request on a client of its own, released when it returns. `requestBody` null sends no body
// and no content type; otherwise the body goes out as "application/json".
Exchange exchange(const std::string& host, int port, const Timeouts& timeouts, const char* method,
                  const char* path, const std::string* requestBody, AnswerBody answerBody);

// The sockets the driver link has made in this process, every one of them after asking the system
// not to retransmit its SYN: one per connect attempt, so the connects of a probe can be counted.
std::uint64_t driverSocketsMade();

}  // namespace quorin::steamvr
