/*
 * Runs a raw TCP server on a loopback port that misbehaves on purpose. One acceptor thread polls
 * the listening socket in short select slices. For each connection, it records a count and a time
 * and starts a thread that serves the connection in the mode in force when it was accepted.
 * Serving threads read the request, then send a reply shaped by that mode. Every wait on a socket
 * checks a shared stop flag, and every pause waits on a condition variable, so stop() ends all
 * threads promptly before joining them. HostilePeerRange starts one peer per port over a run of
 * free ports and sums their counts.
 */
#include "tests/support/hostile_peer.h"
#include "tests/support/ports.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorin::test {

namespace {

using Clock = std::chrono::steady_clock;

// Every wait on a socket is cut into slices this long, so that stop() is seen quickly.
constexpr long kSliceMicroseconds = 10000;
// readRequest stops once it has buffered this much, or after kRequestReadLimit, so a client that
// streams without end cannot keep a serving thread reading.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr std::chrono::seconds kRequestReadLimit{2};

const std::string kWellFormedRest =
    "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";

enum class Readiness { Ready, NotYet, Failed };

// Winsock ignores select's first argument, so 0 is passed. The socket is tested for readability,
// or for writability when forWriting is set, for at most one slice.
Readiness waitSlice(SOCKET socket, bool forWriting) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    timeval slice{0, kSliceMicroseconds};
    const int ready = select(0, forWriting ? nullptr : &set, forWriting ? &set : nullptr, nullptr,
                             &slice);
    return ready > 0 ? Readiness::Ready : ready == 0 ? Readiness::NotYet : Readiness::Failed;
}

// A trickled answer lasts longer than any exchange of the client may.
std::string trickledAnswer() {
    // The body is 12 + 480 + 2 = 494 bytes and the head is 72 bytes, so 566 bytes sent one per
    // kHostilePace of 20 ms take about 11.3 seconds.
    const std::string body = "{\"padding\":\"" + std::string(480, '.') + "\"}";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string longStatusLineAnswer(std::size_t statusLineBytes) {
    const std::string start = "HTTP/1.1 200 ";
    // The status line is "HTTP/1.1 200 " (13 bytes), then the filler, then CR LF. For the default
    // 30000 bytes the filler is 30000 - 13 - 2 = 29985 bytes. Any request of 15 bytes or fewer
    // gives no filler and a 15-byte line.
    const std::size_t filler = statusLineBytes > start.size() + 2
                                   ? statusLineBytes - start.size() - 2
                                   : 0;
    return start + std::string(filler, 'A') + "\r\n" + kWellFormedRest;
}

// Header names are matched without regard to case by lowercasing a copy. A head without
// Content-Length counts as a body of 0 bytes.
std::size_t contentLength(const std::string& head) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The leading CR LF means the header must start a line. The request line's ending supplies it
    // for the first header.
    const std::string key = "\r\ncontent-length:";
    const auto found = lower.find(key);
    if (found == std::string::npos) return 0;
    // strtoull skips the spaces after the colon and stops at the CR. Text that is not a number
    // reads as 0.
    return static_cast<std::size_t>(std::strtoull(lower.c_str() + found + key.size(), nullptr, 10));
}

}  // namespace

// The mutex guards stopping, mode, statusLineBytes, accepted, lastAccepted and connections. The
// condition variable wakes pause() on stop and waitForConnections() on each accept.
struct HostilePeer::Impl {
    SOCKET listening = INVALID_SOCKET;
    bool winsockStarted = false;
    int port = -1;
    std::thread acceptor;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    HostileMode mode = HostileMode::WellFormed;
    std::size_t statusLineBytes = 30000;
    int accepted = 0;
    Clock::time_point lastAccepted{};
    std::vector<std::thread> connections;

    // When startup fails, listenOn refuses to open a socket, and WSACleanup is only paired with a
    // successful start.
    Impl() {
        WSADATA data;
        winsockStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }

    ~Impl() {
        if (winsockStarted) WSACleanup();
    }

    bool stopRequested() const {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }

    // Waits one pace, or less when stop() is called.
    bool pause() const {
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for with a predicate returns true when stopping is set, so pause() returns true
        // after a full pace and false as soon as stop() is seen.
        return !changed.wait_for(lock, kHostilePace, [this] { return stopping; });
    }

    bool listenOn(int requested) {
        if (!winsockStarted) return false;
        listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (listening == INVALID_SOCKET) return false;
        sockaddr_in address = loopbackAddress(requested);
        if (bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listening, SOMAXCONN) != 0) {
            closesocket(listening);
            listening = INVALID_SOCKET;
            return false;
        }
        int length = sizeof(address);
        // With port 0 the system chooses the port, and getsockname reads back the one actually
        // bound.
        getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // The acceptor thread starts only after the socket is listening and the port is known.
        acceptor = std::thread([this] { acceptLoop(); });
        return true;
    }

    void acceptLoop() {
        while (!stopRequested()) {
            // accept is called only when select reports a pending connection, so the loop rechecks
            // the stop flag at least once per slice.
            if (waitSlice(listening, false) != Readiness::Ready) continue;
            const SOCKET connection = accept(listening, nullptr, nullptr);
            if (connection == INVALID_SOCKET) continue;
            std::lock_guard<std::mutex> lock(mutex);
            ++accepted;
            lastAccepted = Clock::now();
            // The mode and line length are copied under the lock, so a later setMode or
            // setStatusLineBytes changes only connections accepted afterwards.
            const HostileMode connectionMode = mode;
            const std::size_t lineBytes = statusLineBytes;
            connections.emplace_back([this, connection, connectionMode, lineBytes] {
                serve(connection, connectionMode, lineBytes);
                closesocket(connection);
            });
            // Wakes any waitForConnections caller so it can recheck the new count.
            changed.notify_all();
        }
    }

    // Reads the head of the request and as much of its body as it announces.
    bool readRequest(SOCKET connection) {
        std::string received;
        const auto giveUpAt = Clock::now() + kRequestReadLimit;
        std::size_t wanted = std::string::npos;
        while (!stopRequested() && Clock::now() < giveUpAt && received.size() < kMaxRequestBytes) {
            if (wanted == std::string::npos) {
                const auto headEnd = received.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    // The head passed on includes the final header's CR LF. For "POST /
                    // HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", wanted is headEnd + 4 + 5,
                    // which is exactly the full request.
                    wanted = headEnd + 4 + contentLength(received.substr(0, headEnd + 2));
                }
            }
            if (wanted != std::string::npos && received.size() >= wanted) return true;
            const Readiness readiness = waitSlice(connection, false);
            if (readiness == Readiness::Failed) return false;
            if (readiness == Readiness::NotYet) continue;
            char buffer[4096];
            const int count = recv(connection, buffer, sizeof(buffer), 0);
            // The socket is non-blocking, so a recv after a readable select can still report that
            // no data is ready; that case is retried.
            if (count == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
            // A count of 0 means the client closed its end. Either a close or an error ends the
            // request read with false, and serve then sends nothing.
            if (count <= 0) return false;
            received.append(buffer, static_cast<std::size_t>(count));
        }
        return false;
    }

    // False once the client has gone or stop() was called.
    bool sendAll(SOCKET connection, const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            if (stopRequested()) return false;
            const Readiness readiness = waitSlice(connection, true);
            if (readiness == Readiness::Failed) return false;
            if (readiness == Readiness::NotYet) continue;
            const int count = send(connection, bytes.data() + sent,
                                   static_cast<int>(bytes.size() - sent), 0);
            if (count == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
            if (count <= 0) return false;
            sent += static_cast<std::size_t>(count);
        }
        return true;
    }

    // Until the client closes its end or stop() is called.
    void holdUntilClosed(SOCKET connection) {
        while (!stopRequested()) {
            const Readiness readiness = waitSlice(connection, false);
            if (readiness == Readiness::Failed) return;
            if (readiness == Readiness::NotYet) continue;
            char buffer[4096];
            const int count = recv(connection, buffer, sizeof(buffer), 0);
            if (count == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
            // Any data the client sends is read and discarded. Only a close, an error or stop()
            // ends the hold.
            if (count <= 0) return;
        }
    }

    // Ends the answer so that the client reads all of it before it sees the connection close.
    void finish(SOCKET connection) {
        // SD_SEND sends the end of the stream while the socket stays readable, so the client sees
        // the whole reply before the close.
        shutdown(connection, SD_SEND);
        holdUntilClosed(connection);
    }

    void serve(SOCKET connection, HostileMode connectionMode, std::size_t lineBytes) {
        if (connectionMode == HostileMode::AcceptAndClose) return;
        if (connectionMode == HostileMode::AcceptAndNeverRead) {
            // Whatever the kernel's own tuning, a request of a few hundred kilobytes fills it.
            const int receiveBuffer = 4096;
            // A small receive buffer, together with the thread never calling recv, makes the
            // client's sends stall once a few buffers are full.
            setsockopt(connection, SOL_SOCKET, SO_RCVBUF,
                       reinterpret_cast<const char*>(&receiveBuffer), sizeof(receiveBuffer));
            // The thread sleeps in paces until stop(), and the socket is closed only then.
            while (pause()) {
            }
            return;
        }
        // A blocking send to a client that stopped reading could outlast stop().
        u_long nonBlocking = 1;
        ioctlsocket(connection, FIONBIO, &nonBlocking);
        if (!readRequest(connection)) return;
        switch (connectionMode) {
        case HostileMode::WellFormed:
            if (sendAll(connection, "HTTP/1.1 200 OK\r\n" + kWellFormedRest)) finish(connection);
            return;
        case HostileMode::LongStatusLine:
            if (sendAll(connection, longStatusLineAnswer(lineBytes))) finish(connection);
            return;
        case HostileMode::Trickle:
            for (const char byte : trickledAnswer()) {
                // One sendAll per byte, with a pause after each. The answer stops as soon as the
                // client goes or stop() is called.
                if (!sendAll(connection, std::string(1, byte)) || !pause()) return;
            }
            finish(connection);
            return;
        case HostileMode::EndlessHeaders:
            if (!sendAll(connection, "HTTP/1.1 200 OK\r\n")) return;
            for (int line = 0; sendAll(connection, "X-Filler-" + std::to_string(line) + ": x\r\n");
                 ++line) {
                if (!pause()) return;
            }
            return;
        case HostileMode::EndlessChunks:
            if (!sendAll(connection, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) {
                return;
            }
            // Each chunk is a size of 1 followed by a single space. The zero-size last chunk is
            // never sent.
            while (sendAll(connection, "1\r\n \r\n") && pause()) {
            }
            return;
        case HostileMode::EndlessContinues: {
            std::string burst;
            // Sending 64 interim answers per call keeps sending until the client stops taking them
            // or stop() is called, with no pause in between.
            for (int answer = 0; answer < 64; ++answer) burst += "HTTP/1.1 100 Continue\r\n\r\n";
            while (sendAll(connection, burst)) {
            }
            return;
        }
        case HostileMode::AcceptAndStall:
            holdUntilClosed(connection);
            return;
        case HostileMode::AnnouncedHugeBody:
            if (sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 3145728\r\n\r\n")) {
                holdUntilClosed(connection);
            }
            return;
        // Both modes return before the switch is reached; they are listed so that every enumerator
        // has a case.
        case HostileMode::AcceptAndClose:
        case HostileMode::AcceptAndNeverRead:
            return;
        }
    }
};

HostilePeer::HostilePeer() : impl(std::make_unique<Impl>()) {}

HostilePeer::~HostilePeer() {
    // Impl, including WSACleanup, is destroyed after this body runs, so every socket is closed
    // before Winsock is shut down.
    stop();
}

bool HostilePeer::start(int port) {
    return impl->listenOn(port);
}

int HostilePeer::startOnFreePort() {
    // Asking for port 0 lets the system choose. -1 is returned if Winsock, the socket, bind or
    // listen fails.
    return impl->listenOn(0) ? impl->port : -1;
}

void HostilePeer::stop() {
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->stopping = true;
    }
    impl->changed.notify_all();
    // Setting stopping before the joins matters: every loop in the acceptor and serving threads
    // checks it within one slice or one pace.
    if (impl->acceptor.joinable()) impl->acceptor.join();
    // The acceptor has ended, so the list no longer grows.
    for (std::thread& connection : impl->connections) {
        if (connection.joinable()) connection.join();
    }
    // The listening socket is closed only after the acceptor has been joined, so accept never runs
    // on a closed socket.
    if (impl->listening != INVALID_SOCKET) {
        closesocket(impl->listening);
        impl->listening = INVALID_SOCKET;
    }
}

int HostilePeer::port() const {
    return impl->port;
}

void HostilePeer::setMode(HostileMode mode) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->mode = mode;
}

void HostilePeer::setStatusLineBytes(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->statusLineBytes = bytes;
}

int HostilePeer::connectionsAccepted() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->accepted;
}

std::chrono::steady_clock::time_point HostilePeer::lastAcceptedAt() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->lastAccepted;
}

bool HostilePeer::waitForConnections(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [this, count] { return impl->accepted >= count; });
}

HostilePeerRange::HostilePeerRange(HostileMode mode) {
    // When no run is found, first is 0, the loop does not run, and firstPort() reports 0.
    const int first = findFreePortRun(kPorts);
    for (int port = first; first != 0 && port < first + kPorts; ++port) {
        peers.push_back(std::make_unique<HostilePeer>());
        // If any port cannot be bound, all peers are dropped, and their destructors stop the ones
        // already started. The range is then empty and firstPort() is 0.
        if (!peers.back()->start(port)) {
            peers.clear();
            return;
        }
        peers.back()->setMode(mode);
    }
}

int HostilePeerRange::firstPort() const {
    return peers.empty() ? 0 : peers.front()->port();
}

int HostilePeerRange::connectionsAccepted() const {
    int total = 0;
    for (const auto& peer : peers) total += peer->connectionsAccepted();
    return total;
}

bool HostilePeerRange::waitForConnections(int count, std::chrono::milliseconds timeout) const {
    const auto giveUpAt = Clock::now() + timeout;
    // Each peer has its own condition variable, so the total over all ports is polled every 10 ms
    // instead of waited on.
    while (connectionsAccepted() < count) {
        if (Clock::now() >= giveUpAt) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace quorin::test
