/*
 * Runs an httplib server on loopback whose catch-all handlers record each request, count how many
 * are running at once, and answer from a per-route script or from a fixed default body. One mutex
 * guards the scripts, the record, the counters and the stopping flag. The condition variable wakes
 * readers waiting for requests, as well as stalled or delayed replies when stop() runs. start
 * binds first, then listens on its own thread and sends one readiness probe before returning.
 * FullBacklogListener instead fills a raw socket's accept queue, connecting non-blocking sockets
 * until one stays pending.
 */
#include "tests/support/fake_driver.h"
#include "tests/support/ports.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <httplib.h>

namespace quorin::test {

namespace {

const char* const kLoopback = "127.0.0.1";
// Asked once by start() itself and never recorded: see waitUntilServing.
const char* const kReadyPath = "/fake-driver/ready";

// next counts the replies served and is clamped when used, so with two replies the calls get reply
// 0, then reply 1, then reply 1 again.
struct RouteScript {
    std::vector<FakeReply> replies;
    std::size_t next = 0;
};

// Gives keys such as "GET /state", the same form defaultBody's table uses.
std::string routeKey(const std::string& method, const std::string& path) {
    return method + " " + path;
}

}  // namespace

FakeReply FakeReply::stall() {
    FakeReply reply;
    reply.neverAnswer = true;
    return reply;
}

struct FakeDriver::Impl {
    httplib::Server server;
    std::thread listener;
    // Stays -1 until a bind succeeds.
    int port = -1;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Set only by stop() and never cleared, so stalled and delayed replies end at once after that.
    bool stopping = false;
    std::map<std::string, RouteScript> scripts;
    std::vector<RecordedRequest> recorded;
    int inFlight = 0;
    int mostInFlight = 0;

    // A stalled request keeps its worker thread until it ends, so the pool has twelve threads.
    Impl() {
        // Stalled requests hold a worker each; leave room for the requests that follow them.
        server.new_task_queue = [] { return new httplib::ThreadPool(12); };
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
        };
        // The ".*" pattern matches every path, so each request of these five methods reaches
        // answer.
        server.Get(".*", handler);
        server.Put(".*", handler);
        server.Post(".*", handler);
        server.Delete(".*", handler);
        server.Patch(".*", handler);
    }

    // The readiness probe is answered before the counters move, so it is neither recorded nor
    // counted. Every other request counts as in flight for the whole of respond, including any
    // stall or delay.
    void answer(const httplib::Request& request, httplib::Response& response) {
        if (request.path == kReadyPath) {
            response.status = 204;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The pre-increment runs first, so a lone request raises mostInFlight from 0 to 1.
            mostInFlight = std::max(mostInFlight, ++inFlight);
        }
        respond(request, response);
        std::lock_guard<std::mutex> lock(mutex);
        --inFlight;
    }

    void respond(const httplib::Request& request, httplib::Response& response) {
        RecordedRequest entry;
        entry.method = request.method;
        entry.path = request.path;
        entry.contentType = request.get_header_value("Content-Type");
        entry.headers.insert(request.headers.begin(), request.headers.end());
        entry.body = request.body;
        entry.receivedAt = std::chrono::steady_clock::now();

        FakeReply reply;
        bool scripted = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            recorded.push_back(std::move(entry));
            auto found = scripts.find(routeKey(request.method, request.path));
            // A route set with an empty reply list is treated as unscripted.
            if (found != scripts.end() && !found->second.replies.empty()) {
                RouteScript& script = found->second;
                // Clamping to the last index makes the final reply repeat once the script runs
                // out.
                reply = script.replies[std::min(script.next, script.replies.size() - 1)];
                ++script.next;
                scripted = true;
            }
        }
        // Wakes waitForRequests so it can check the new count.
        changed.notify_all();

        if (!scripted) {
            const std::string body = defaultBody(request.method, request.path);
            // Routes with no default body answer 404 with a JSON error body.
            reply.status = body.empty() ? 404 : 200;
            reply.body = body.empty() ? std::string("{\"error\":\"not_found\"}") : body;
        }

        if (reply.neverAnswer) {
            std::unique_lock<std::mutex> lock(mutex);
            // Nothing signals a closed connection, so the wait wakes every 10 ms to check it. The
            // 500 status is written only after the peer has gone or stop() has run.
            while (!stopping && !request.is_connection_closed()) {
                changed.wait_for(lock, std::chrono::milliseconds(10));
            }
            response.status = 500;
            return;
        }
        if (reply.delay.count() > 0) {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate ends the delay early once stopping is set and ignores spurious
            // wakeups.
            changed.wait_for(lock, reply.delay, [this] { return stopping; });
        }
        response.status = reply.status;
        response.set_content(reply.body, "application/json");
    }
};

FakeDriver::FakeDriver() : impl(std::make_unique<Impl>()) {}

namespace {

// The server reports itself ready before its worker threads exist, and starting them is slow
// under Wine: without one answered request first, a client's 100 ms probe can time out.
void waitUntilServing(int port) {
    // The 5 s timeouts cover slow thread startup; the probe's result is ignored.
    httplib::Client client(kLoopback, port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    client.Get(kReadyPath);
}

}  // namespace

FakeDriver::~FakeDriver() {
    stop();
}

bool FakeDriver::start(int port) {
    // Binding before the thread starts lets a busy port return false without leaving a thread to
    // join.
    if (!impl->server.bind_to_port(kLoopback, port)) {
        return false;
    }
    impl->port = port;
    impl->listener = std::thread([this] { impl->server.listen_after_bind(); });
    impl->server.wait_until_ready();
    waitUntilServing(port);
    return true;
}

int FakeDriver::startOnFreePort() {
    // httplib returns the chosen port, or a value of zero or less on failure.
    const int port = impl->server.bind_to_any_port(kLoopback);
    if (port <= 0) {
        return -1;
    }
    impl->port = port;
    impl->listener = std::thread([this] { impl->server.listen_after_bind(); });
    impl->server.wait_until_ready();
    waitUntilServing(port);
    return port;
}

// stopping is set under the lock and then broadcast, so each stalled or delayed handler returns
// and server.stop() can finish. The destructor calls this too; joinable() skips the join when the
// thread was never started or has already been joined.
void FakeDriver::stop() {
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->stopping = true;
    }
    impl->changed.notify_all();
    impl->server.stop();
    if (impl->listener.joinable()) {
        impl->listener.join();
    }
}

int FakeDriver::port() const {
    return impl->port;
}

void FakeDriver::setReply(const std::string& method, const std::string& path, FakeReply reply) {
    setReplies(method, path, {std::move(reply)});
}

// Replaces any earlier script for the route and starts again from its first reply.
void FakeDriver::setReplies(const std::string& method, const std::string& path,
                            std::vector<FakeReply> replies) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    RouteScript& script = impl->scripts[routeKey(method, path)];
    script.replies = std::move(replies);
    script.next = 0;
}

// Every route falls back to defaultBody.
void FakeDriver::resetReplies() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->scripts.clear();
}

std::vector<RecordedRequest> FakeDriver::requests() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->recorded;
}

// Matches method and path exactly against each recorded request, in the order they arrived.
std::vector<RecordedRequest> FakeDriver::requestsTo(const std::string& method,
                                                    const std::string& path) const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    std::vector<RecordedRequest> matching;
    for (const RecordedRequest& entry : impl->recorded) {
        if (entry.method == method && entry.path == path) {
            matching.push_back(entry);
        }
    }
    return matching;
}

void FakeDriver::clearRequests() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->recorded.clear();
    // Restarts from the number still running rather than from zero, so requests already in flight
    // still count.
    impl->mostInFlight = impl->inFlight;
}

int FakeDriver::mostConcurrentRequests() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->mostInFlight;
}

bool FakeDriver::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl->mutex);
    // The predicate is checked first, so this returns true at once if enough requests are already
    // recorded.
    return impl->changed.wait_for(lock, timeout, [this, count] {
        return impl->recorded.size() >= count;
    });
}

std::string FakeDriver::defaultBody(const std::string& method, const std::string& path) {
    static const std::map<std::string, std::string> bodies = {
        {"GET /health",
         R"({"driver_detection_active":true,"driver_training_active":false,)"
         R"("driver_audio_enabled":true,"driver_version":"1.6.0"})"},
        {"GET /status", R"({"status":"ok"})"},
        {"GET /state",
         R"({"driver_loaded":true,"steamvr_running":true,"detection_state":"idle",)"
         R"("last_trigger_at":null,"last_error":null,"audio_device_id":"fake-mic",)"
         R"("audio_device_state":"ok"})"},
        {"GET /settings",
         R"({"audio":{"bufferSizeMs":10},"detection":{"cooldownMs":300,"fftSize":2048,)"
         R"("minDurationMs":300,"sensitivity":0.699999988079071},"shownTrayNotification":false,)"
         R"("steamvr":{"customActionBinding":"","dashboardClickEnabled":true},)"
         R"("training":{"dataFile":"training_data.bin"},"version":1})"},
        {"GET /devices",
         R"({"devices":[{"id":"fake-mic","name":"Fake Microphone","isDefault":true}]})"},
        {"GET /telemetry/level", R"({"rms_normalized":0.0,"dbfs":-60.0})"},
        {"GET /training/progress", R"({"samples_collected":0,"target":100,"state":"idle"})"},
        {"PUT /settings", "{}"},
        {"POST /state/clear-error", "{}"},
        {"POST /training/start", "{}"},
        {"POST /training/finalize", "{}"},
        {"POST /training/cancel", "{}"},
        {"POST /training/recompute", "{}"},
        {"POST /debug/trigger", "{}"},
    };
    // An unknown route gives an empty string, which respond turns into a 404.
    const auto found = bodies.find(routeKey(method, path));
    return found == bodies.end() ? std::string() : found->second;
}

}  // namespace quorin::test

namespace quorin::test {

// Owns the listening socket and every filler socket. The destructor closes them all and calls
// WSACleanup only when WSAStartup succeeded.
struct FullBacklogListener::Impl {
    SOCKET listening = INVALID_SOCKET;
    std::vector<SOCKET> queued;
    int port = -1;
    bool started = false;

    Impl() {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }

    ~Impl() {
        for (SOCKET socket : queued) {
            closesocket(socket);
        }
        if (listening != INVALID_SOCKET) {
            closesocket(listening);
        }
        if (started) {
            WSACleanup();
        }
    }
};

namespace {

enum class ConnectOutcome { Completed, Pending, Failed };

// Starts a connect and waits up to `wait` for it to complete, without blocking longer.
ConnectOutcome connectWithin(SOCKET socket, int port, std::chrono::milliseconds wait) {
    // Non-blocking mode makes connect return at once, so the wait is bounded by select.
    u_long nonBlocking = 1;
    ioctlsocket(socket, FIONBIO, &nonBlocking);
    const sockaddr_in address = loopbackAddress(port);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return ConnectOutcome::Completed;
    }
    // WSAEWOULDBLOCK means the connect is still in progress; any other error counts as failure.
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
        return ConnectOutcome::Failed;
    }
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    // The wait becomes microseconds: 200 ms gives {0, 200000}.
    timeval timeout{0, static_cast<long>(wait.count() * 1000)};
    // Winsock ignores select's first argument; a result of 0 means the wait ran out with the
    // connect still pending.
    if (select(0, nullptr, &writable, &failed, &timeout) == 0) {
        return ConnectOutcome::Pending;
    }
    // On Windows a failed non-blocking connect is reported in the exception set.
    return FD_ISSET(socket, &failed) ? ConnectOutcome::Failed : ConnectOutcome::Completed;
}

}  // namespace

FullBacklogListener::FullBacklogListener() : impl(std::make_unique<Impl>()) {}

FullBacklogListener::~FullBacklogListener() = default;

bool FullBacklogListener::open(int port) {
    // Winsock did not start, so no socket can be made.
    if (!impl->started) {
        return false;
    }
    impl->listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (impl->listening == INVALID_SOCKET) {
        return false;
    }
    sockaddr_in address = loopbackAddress(port);
    if (bind(impl->listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(impl->listening, 1) != 0) {
        return false;
    }
    // getsockname reads back the port actually bound, which is needed when port is 0.
    int length = sizeof(address);
    getsockname(impl->listening, reinterpret_cast<sockaddr*>(&address), &length);
    impl->port = ntohs(address.sin_port);

    // Connect until one attempt hangs: from then on the queue is full and every SYN is dropped.
    for (int attempt = 0; attempt < 64; ++attempt) {
        SOCKET filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (filler == INVALID_SOCKET) {
            return false;
        }
        // Each filler is kept before its outcome is known, so the destructor closes it either way,
        // including the one left hanging.
        impl->queued.push_back(filler);
        // A pending connect means the queue is full, which is the goal; after 64 completed
        // connects without one hanging, open gives up.
        switch (connectWithin(filler, impl->port, std::chrono::milliseconds(200))) {
        case ConnectOutcome::Pending:
            return true;
        case ConnectOutcome::Failed:
            return false;
        case ConnectOutcome::Completed:
            break;
        }
    }
    return false;
}

// Stays -1 until open has bound a socket.
int FullBacklogListener::port() const {
    return impl->port;
}

}  // namespace quorin::test
