#include "steamvr/driver_transport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>

#include <httplib.h>
#include <mstcpip.h>

#include "logging/logger.h"

namespace quorin::steamvr {

namespace {

// The driver's answers are a few hundred bytes; a body past this is refused so that a broken or
// hostile driver cannot make the client allocate without bound.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
// Where only the status is wanted, the body is read just so that an ordinary answer ends cleanly;
// a long one is cut here, since reading a whole megabyte could outlast a probe's short deadline.
constexpr std::size_t kMaxIgnoredAnswerBytes = 64 * 1024;

using Clock = std::chrono::steady_clock;

std::chrono::microseconds asDuration(time_t seconds, time_t microseconds) {
    return std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
}

// The socket side of one exchange. cpp-httplib's read timeout bounds each wait for data, not the
// whole answer, so a peer that trickles bytes or sends header after header could hold a request
// for as long as it liked; and under Wine a socket shut down from another thread does not wake a
// wait already in progress. So every wait here is cut short at the exchange's deadline, after
// which reads and writes fail as a timed-out read or write does. The socket does not block while
// the stream holds it: a blocking send of a large body to a peer that reads nothing waits for the
// library's write timeout, past any deadline, so the body goes out in pieces, each one after a
// wait for room that ends at the deadline too.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(socket_t sock, Clock::time_point deadline, std::chrono::microseconds readTimeout,
                   std::chrono::microseconds writeTimeout)
        : sock(sock), deadline(deadline), readTimeout(readTimeout), writeTimeout(writeTimeout) {
        httplib::detail::set_nonblocking(sock, true);
    }

    ~DeadlineStream() override { httplib::detail::set_nonblocking(sock, false); }

    DeadlineStream(const DeadlineStream&) = delete;
    DeadlineStream& operator=(const DeadlineStream&) = delete;

    bool is_readable() const override {
        return waitFor(httplib::detail::select_read, readTimeout);
    }

    bool is_writable() const override {
        return waitFor(httplib::detail::select_write, writeTimeout) &&
               httplib::detail::is_socket_alive(sock);
    }

    ssize_t read(char* ptr, size_t size) override {
        while (bufferedFrom == bufferedTo) {
            if (!is_readable()) {
                return -1;
            }
            const ssize_t received =
                httplib::detail::read_socket(sock, buffer.data(), buffer.size(), 0);
            if (received > 0) {
                bufferedFrom = 0;
                bufferedTo = static_cast<std::size_t>(received);
            } else if (received == 0 || !wouldBlock()) {
                return received;
            }
        }
        const std::size_t count = std::min(size, bufferedTo - bufferedFrom);
        std::memcpy(ptr, buffer.data() + bufferedFrom, count);
        bufferedFrom += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* ptr, size_t size) override {
        const std::size_t piece = std::min(size, kSendPieceBytes);
        while (true) {
            if (!is_writable()) {
                return -1;
            }
            const ssize_t sent = httplib::detail::send_socket(sock, ptr, piece, 0);
            if (sent >= 0 || !wouldBlock()) {
                return sent;
            }
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        httplib::detail::get_remote_ip_and_port(sock, ip, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        httplib::detail::get_local_ip_and_port(sock, ip, port);
    }

    socket_t socket() const override { return sock; }

private:
    // The most one send offers the socket, so that a wait for room comes between pieces.
    static constexpr std::size_t kSendPieceBytes = 64 * 1024;

    static bool wouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

    template <typename Select>
    bool waitFor(Select select, std::chrono::microseconds timeout) const {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const auto wait = std::min(timeout, left);
        return select(sock, static_cast<time_t>(wait.count() / 1000000),
                      static_cast<time_t>(wait.count() % 1000000)) > 0;
    }

    socket_t sock;
    Clock::time_point deadline;
    std::chrono::microseconds readTimeout;
    std::chrono::microseconds writeTimeout;
    std::array<char, 4096> buffer{};
    std::size_t bufferedFrom = 0;
    std::size_t bufferedTo = 0;
};

std::atomic<std::uint64_t> socketsMade{0};

// Windows refuses a connect to a loopback port with no listener only after retransmitting the SYN
// for about two seconds, far past the probe's 100 ms, so an absent driver would read as a slow one
// and a probe would hold its thread for the whole range. Without retransmissions the refusal comes
// at once. A system that does not know the option (Wine, Windows before 8) connects as it always
// did, and says so once. The library's client sets no socket options of its own, so this hook
// replaces nothing.
void askForNoSynRetransmission(socket_t sock) {
    ++socketsMade;
    TCP_INITIAL_RTO_PARAMETERS parameters{TCP_INITIAL_RTO_UNSPECIFIED_RTT,
                                          TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS};
    DWORD returned = 0;
    if (WSAIoctl(sock, SIO_TCP_INITIAL_RTO, &parameters, sizeof(parameters), nullptr, 0, &returned,
                 nullptr, nullptr) == 0) {
        return;
    }
    const int code = WSAGetLastError();
    static std::atomic<bool> refusalLogged{false};
    if (!refusalLogged.exchange(true)) {
        common::debug("SIO_TCP_INITIAL_RTO refused (WSA error ", code,
                      "): refused driver connects may wait out their connect timeout");
    }
}

// The library's client (what httplib::Client wraps) with the route's two timeouts, whose whole
// exchange ends by the connection timeout plus the read timeout, counted from its construction:
// the connection is bounded by its own timeout, and everything after it by a DeadlineStream.
class BoundedClient final : public httplib::ClientImpl {
public:
    BoundedClient(const std::string& host, int port, const Timeouts& timeouts)
        : httplib::ClientImpl(host, port),
          deadline(Clock::now() + asDuration(timeouts.connectSeconds, timeouts.connectMicroseconds) +
                   asDuration(timeouts.readSeconds, timeouts.readMicroseconds)) {
        set_connection_timeout(timeouts.connectSeconds, timeouts.connectMicroseconds);
        set_read_timeout(timeouts.readSeconds, timeouts.readMicroseconds);
        set_socket_options(askForNoSynRetransmission);
    }

protected:
    bool process_socket(const Socket& socket,
                        std::function<bool(httplib::Stream&)> callback) override {
        DeadlineStream stream(socket.sock, deadline,
                              asDuration(read_timeout_sec_, read_timeout_usec_),
                              asDuration(write_timeout_sec_, write_timeout_usec_));
        return callback(stream);
    }

private:
    Clock::time_point deadline;
};

ExchangeError errorOf(httplib::Error error) {
    switch (error) {
        case httplib::Error::Connection:
            return ExchangeError::ConnectionFailed;
        case httplib::Error::ConnectionTimeout:
            return ExchangeError::ConnectionTimedOut;
        default:
            return ExchangeError::Other;
    }
}

}  // namespace

Exchange exchange(const std::string& host, int port, const Timeouts& timeouts, const char* method,
                  const char* path, const std::string* requestBody, AnswerBody answerBody) {
    BoundedClient client(host, port, timeouts);

    Exchange result;
    httplib::Request request;
    request.method = method;
    request.path = path;
    if (requestBody != nullptr) {
        request.body = *requestBody;
        request.set_header("Content-Type", "application/json");
    }
    bool overLimit = false;
    std::size_t received = 0;
    const std::size_t limit =
        answerBody == AnswerBody::Read ? kMaxAnswerBytes : kMaxIgnoredAnswerBytes;
    // A body whose announced length is over the limit is refused before any of it is read:
    // reading up to the limit first would make the outcome depend on how much of it the machine
    // manages to read before the deadline.
    request.response_handler = [&](const httplib::Response& head) {
        if (head.get_header_value_u64("Content-Length") > limit) {
            overLimit = true;
            return false;
        }
        return true;
    };
    request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t,
                                   std::uint64_t) {
        if (size > limit - received) {
            overLimit = true;
            return false;
        }
        received += size;
        if (answerBody == AnswerBody::Read) {
            result.body.append(data, size);
        }
        return true;
    };

    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    if (client.send(request, response, error)) {
        result.answered = true;
        result.status = response.status;
    } else if (overLimit) {
        // The status arrived before the refused body, so the answer counts by its status with an
        // empty body: taken for no answer, it would drop the connection and fail a success.
        result.answered = true;
        result.status = response.status;
        result.body.clear();
    } else {
        result.error = errorOf(error);
    }
    return result;
}

std::uint64_t driverSocketsMade() {
    return socketsMade.load();
}

}  // namespace quorin::steamvr
