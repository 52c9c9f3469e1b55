#pragma once

// The HTTP/1.1 server under the API: plain HTTP or HTTPS on one address.
//
// Connections are served with asynchronous I/O by a few I/O threads, so idle
// keep-alive clients cost a socket and a small buffer but no thread. Each
// complete request runs its handler on a worker pool that grows on demand
// (up to `MaxWorkers` threads; idle workers are reused and retire after
// `WorkerIdleTimeout`), so a handler that blocks for seconds holds up only its
// own connection. The answer goes back to the I/O threads for writing.
//
// Requests with headers over `MaxHeaderBytes` are answered 431 and malformed
// requests 400, in plain text; bodies over `MaxBodyBytes` 413 with the failure
// envelope. Each such connection is closed.
//
// At most `MaxConnections` connections are open at once, fewer if the open
// file limit would not leave a quarter of it (at least 64 descriptors) to the
// work requests start. At the cap, the connection that has waited longest for
// a request is closed to make room; when every one is busy, new clients wait
// in the listen queue. When accept fails (out of descriptors) it pauses for a
// moment, and the failure is logged at most once every few seconds.
// A connection that sends nothing for `IdleTimeout` between requests, or takes
// longer than `ReadTimeout` to deliver one request from its first byte to its
// last, is closed without an answer.
//
// A streamed answer (Response::Stream) keeps its connection, which counts
// against the cap like any other but is never closed to make room, until the
// producer ends it, the client goes away or falls more than
// `StreamMaxBacklog` bytes behind, or the server shuts down: Shutdown ends
// every stream at once instead of waiting for it.

#include "base/error.hpp"
#include "http/request.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace dorvane::http {

struct HttpServerOptions {
    std::string Host = "127.0.0.1"; // empty: every interface
    std::uint16_t Port = 8080;      // 0: a free port chosen by the system, see HttpServer::Port
    bool TLS = false;
    std::string CertFile; // PEM certificate chain, when TLS
    std::string KeyFile;  // PEM private key, when TLS
    std::chrono::milliseconds ReadTimeout{std::chrono::seconds{30}};
    std::chrono::milliseconds WriteTimeout{std::chrono::seconds{30}};
    std::chrono::milliseconds IdleTimeout{std::chrono::seconds{60}};
    std::size_t MaxHeaderBytes = 1 << 20;
    std::uint64_t MaxBodyBytes = 4 << 20;
    std::size_t MaxConnections = 1024;
    // Threads that read requests and write answers, each with its own event
    // loop; handlers run on the worker pool. 0: one for every two cores, at
    // least one (an I/O thread per core only adds switching between them and
    // the clients on the same machine).
    int IOThreads = 0;
    std::size_t MaxWorkers = 512;
    std::chrono::milliseconds WorkerIdleTimeout{std::chrono::seconds{60}};
    // Requests for which this says true are answered on the I/O thread that
    // read them, without the trip to a worker and back: only for handlers
    // that never block (the probes), which then also answer while every
    // worker is busy.
    std::function<bool(const Request&)> Inline;
    // Streamed answers (Response::Stream): the keep-alive text goes out
    // after this long without other output, and a client that lets more
    // than `StreamMaxBacklog` unsent bytes pile up is dropped.
    std::chrono::milliseconds StreamKeepAlive{std::chrono::seconds{15}};
    std::size_t StreamMaxBacklog = 1 << 20;
};

struct HttpServerStats {
    std::size_t OpenConnections = 0;
    std::size_t MaxConnections = 0; // the cap in force, see HttpServerOptions::MaxConnections
    std::size_t ActiveRequests = 0; // from a request's first byte until its answer is written
    std::size_t WorkerThreads = 0;
    std::uint64_t AcceptedConnections = 0;
};

class HttpServer {
public:
    // `handler` answers every request; what it raises becomes HTTP 500.
    HttpServer(HttpServerOptions options, Handler handler);
    // Stops at once if still serving (open connections are closed) and waits
    // for handlers that are still running.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Loads the TLS files, binds and listens, then serves in the background.
    // Every failure (an unreadable certificate, an address in use) is
    // reported here, before anything is served. Call once.
    [[nodiscard]] base::Status Start();

    // The port listened on (the chosen one when `Port` was 0); 0 before Start.
    std::uint16_t Port() const;

    // Stops accepting, closes idle connections, lets requests in flight finish
    // for up to `grace`, then closes whatever is left. Fails with "context
    // deadline exceeded" when requests were still in flight at the deadline.
    [[nodiscard]] base::Status Shutdown(std::chrono::milliseconds grace);

    HttpServerStats Stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace dorvane::http
