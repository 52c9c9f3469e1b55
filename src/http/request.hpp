#pragma once

// The HTTP request and response as handlers see them: plain values with no
// trace of the transport underneath, so that the router, the middleware and
// the handlers compile without Boost.Beast and can be tested without sockets.

#include "base/error.hpp"
#include "base/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvane::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Header fields in arrival order. Names match without regard to ASCII case.
class Headers {
public:
    void Add(std::string name, std::string value);
    // Replaces every field named `name` by one with `value`.
    void Set(std::string_view name, std::string value);
    // The first value of `name`; empty when absent.
    std::string_view Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    const HeaderList& All() const { return fields; }

private:
    HeaderList fields;
};

struct Request {
    std::string Method; // "GET", "POST", ... as sent
    std::string Target; // the request target as sent ("/api/v1/tasks?status=running")
    std::string Path;   // the percent-decoded path of `Target`
    std::string RawQuery;
    HeaderList QueryParams; // decoded, in order; a name may repeat
    Headers Header;
    std::string Body;
    std::string RemoteIP; // the peer's address, without port
    HeaderList Params;    // path parameters, filled by the router

    // The first value of query parameter `name`; empty when absent.
    std::string Query(std::string_view name) const;
    // The first value of `name`, or nothing when the parameter is absent. A
    // parameter given with an empty value ("?force=") is present.
    std::optional<std::string> GetQuery(std::string_view name) const;
    // Every value of `name`, in order.
    std::vector<std::string> QueryArray(std::string_view name) const;
    // The path parameter `name` (":name" in the route); empty when absent.
    std::string Param(std::string_view name) const;

    // The client's address: the leftmost valid address of X-Forwarded-For, else
    // X-Real-IP, else the peer address. Forwarding headers are believed from
    // any peer, so this is for logs only, never for access decisions.
    std::string ClientIP() const;
};

// The producer's side of a streamed answer (Response::Stream). Every call is
// safe from any thread.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    // Queues `data` for the client. False once the stream is over: the
    // client went away or let more than the backlog bound of unsent bytes
    // pile up (it is then dropped), the producer closed it, or the server is
    // stopping. Nothing more is sent after a false.
    virtual bool Send(std::string_view data) = 0;
    // The same for a piece that many streams send: the sink may keep a
    // reference to it instead of a copy, so that the piece is built once and
    // written to every client from the same memory.
    virtual bool SendShared(const std::shared_ptr<const std::string>& piece) {
        return Send(std::string_view(*piece));
    }
    // Ends the answer once what was queued has gone out; the connection then closes.
    virtual void Close() = 0;
    // True once Send would refuse.
    virtual bool Closed() const = 0;
    // Bytes queued or in flight, not yet handed to the socket.
    virtual std::size_t Backlog() const = 0;
};

using StreamProducer = std::function<void(std::shared_ptr<StreamSink>)>;

struct Response {
    int Status = 200;
    std::string ContentType; // no Content-Type field when empty
    std::string Body;
    HeaderList Headers; // further fields, sent as given
    // When set, the body is this file's content instead of Body: from its
    // start to the size it has when the answer is sent, read and sent a piece
    // at a time, so that a large answer never sits in memory.
    std::shared_ptr<base::UniqueFd> BodyFile;
    // When set (and BodyFile is not), the body is this text instead of Body:
    // an answer kept for many requests is sent without a copy each time.
    std::shared_ptr<const std::string> SharedBody;
    // The part of BodyFile sent: from this offset, and at most
    // `BodyFileLength` bytes of it when set.
    std::uint64_t BodyFileOffset = 0;
    std::optional<std::uint64_t> BodyFileLength;
    // When set, the body is streamed: the header goes out without a length
    // (chunked in HTTP/1.1, close-delimited in 1.0), then `Stream` is called
    // once, on a worker, with the sink the body goes through, and the
    // connection stays open until the producer closes the sink, the client
    // goes away or the server stops. A stream is never closed as idle and
    // does not hold up a shutdown. Body and BodyFile are ignored.
    StreamProducer Stream;
    // Sent on a stream when nothing else went out for
    // HttpServerOptions::StreamKeepAlive (a comment line for Server-Sent
    // Events); empty: nothing.
    std::string StreamKeepAlive;
};

using Handler = std::function<Response(Request&)>;

// Fills `Target`, `Path`, `RawQuery` and `QueryParams` of `request` from the
// request target `target` (origin form "/p?q", or absolute form
// "http://host/p?q"). Fails on a target of another form or a path with a
// malformed percent escape. Query pairs with a malformed escape or a ";" in
// the name are left out, as if not sent.
[[nodiscard]] base::Status ParseTarget(std::string_view target, Request& request);

} // namespace dorvane::http
