#pragma once

// A hostile local program on a loopback port, speaking raw TCP where the fake driver speaks HTTP
// through a library: for every connection it reads the request and answers the way its mode says,
// framed and paced as no well-behaved server would.
//
//   quorin::test::HostilePeer peer;
//   const int port = peer.startOnFreePort();       // or: ASSERT_TRUE(peer.start(27015));
//   peer.setMode(quorin::test::HostileMode::WellFormed);   // let a client connect first
//   peer.setMode(quorin::test::HostileMode::Trickle);      // connections accepted from now on
//   ... let the client talk to it ...
//
// The paced modes send one piece every kHostilePace; none of them ever finishes its answer
// (a trickled answer would take more than ten seconds). stop() (or the destructor) ends every
// connection and joins every thread it started.
//
// HostilePeerRange stands a peer on each of eleven consecutive ports, as a whole driver range:
//   quorin::test::HostilePeerRange stalled(quorin::test::HostileMode::AcceptAndStall);
//   auto api = createDriverApi("127.0.0.1", stalled.firstPort(), stalled.lastPort());

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace quorin::test {

enum class HostileMode {
    WellFormed,        // a proper 200 answer with the body {}
    LongStatusLine,    // a proper 200 answer whose status line is statusLineBytes long
    Trickle,           // a proper 200 answer, one byte at a time
    EndlessHeaders,    // a 200 status line, then header line after header line, never a blank one
    EndlessChunks,     // a chunked 200 answer of one-byte chunks, never the last chunk
    EndlessContinues,  // "HTTP/1.1 100 Continue" answers, as fast as the client takes them
    AcceptAndClose,    // closes each connection as soon as it is accepted
    AcceptAndStall,    // reads the request and never answers
    AcceptAndNeverRead,  // never reads anything, with a small receive buffer, until stop()
    AnnouncedHugeBody,   // a 200 answer whose head announces 3 MiB of body, none of which follows
};

constexpr std::chrono::milliseconds kHostilePace{20};

class HostilePeer {
public:
    HostilePeer();
    ~HostilePeer();

    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    // Listens on 127.0.0.1:port; false when the port cannot be bound.
    bool start(int port);
    // Listens on a free loopback port and returns it, or -1.
    int startOnFreePort();
    void stop();
    int port() const;

    // Both apply to connections accepted from then on.
    void setMode(HostileMode mode);
    // The length of the LongStatusLine mode's status line, its CR LF included (30000 at first).
    void setStatusLineBytes(std::size_t bytes);

    int connectionsAccepted() const;
    // When the latest connection was accepted; the clock's zero before the first.
    std::chrono::steady_clock::time_point lastAcceptedAt() const;
    // True once at least `count` connections have been accepted, false after `timeout`.
    bool waitForConnections(int count, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Eleven consecutive loopback ports, as many as the driver's range, each a peer in one mode.
class HostilePeerRange {
public:
    static constexpr int kPorts = 11;

    explicit HostilePeerRange(HostileMode mode);

    // 0 when no free run of ports could be had.
    int firstPort() const;
    int lastPort() const { return firstPort() + kPorts - 1; }
    const HostilePeer& front() const { return *peers.front(); }
    const HostilePeer& back() const { return *peers.back(); }
    // Over all the ports.
    int connectionsAccepted() const;
    // True once at least `count` connections have been accepted over all the ports, false after
    // `timeout`. A port's peer accepts a little after the client has connected.
    bool waitForConnections(int count, std::chrono::milliseconds timeout) const;

private:
    std::vector<std::unique_ptr<HostilePeer>> peers;
};

}  // namespace quorin::test
