// The one file that includes Boost.Beast and Asio: the rest of the server sees
// only Request, Response and Handler.

#include "http/http_server.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "http/response.hpp"
#include "http/worker_pool.hpp"
#include "log/line_batch.hpp"
#include "log/logger.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace dorvane::http {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Every connection stays on one io_context, so streams and sockets carry its
// executor type itself rather than the type-erased any_io_executor, whose
// copies on every operation cost more than the operations' own bookkeeping.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using PlainStream = beast::basic_stream<tcp, Executor>;
using TLSStream = beast::ssl_stream<PlainStream>;

// How long a connection we close after an answer may take to read what the
// client still sends: closing with unread input would reset the connection
// and could destroy the answer before the client reads it.
constexpr auto kLingerTimeout = std::chrono::milliseconds{500};
constexpr std::size_t kReadChunk = 4096;

// How long accepting pauses after a failure (mostly: out of descriptors), and
// while every connection allowed is busy with a request and none can be
// closed to make room. New clients wait in the listen queue meanwhile.
constexpr auto kAcceptRetry = std::chrono::milliseconds{100};
// How often accepting looks whether a connection it asked to close to make
// room has gone, and for how long: one that began a request meanwhile stays.
constexpr auto kCloseWait = std::chrono::milliseconds{5};
constexpr auto kMakeRoomWait = std::chrono::milliseconds{100};
// At most one "Failed to accept connection" line per interval; the next one
// tells how many failures went unlogged in between.
constexpr auto kAcceptLogInterval = std::chrono::seconds{5};

// Descriptors kept back from client connections for the work requests start
// (task files, pipes, playbooks): a quarter of the limit, at least this many.
constexpr rlim_t kReservedDescriptors = 64;
// Fewer connections than this are allowed only if configured so.
constexpr std::size_t kMinConnections = 16;

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Lower-case system error text ("address already in use"), the OpenSSL reason otherwise.
std::string errorText(const error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category()) {
        return base::ErrnoText(ec.value());
    }
    return ec.message();
}

// The Date field, formatted once per second per thread.
const std::string& httpDate() {
    thread_local std::time_t cachedAt = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(buf, n);
        cachedAt = now;
    }
    return cached;
}

bool validFieldText(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Reads a request straight into our Request. Beast's own message parser
// keeps each field in at most 64 KiB and throws on a longer one; ours keeps
// whatever the header limit lets through.
class RequestParser final : public http::basic_parser<true> {
public:
    Request request;
    unsigned version = 11;
    bool head = false;

private:
    void on_request_impl(http::verb method,
                         beast::string_view methodText,
                         beast::string_view target,
                         int httpVersion,
                         error_code&) override {
        request.Method.assign(methodText.data(), methodText.size());
        request.Target.assign(target.data(), target.size());
        version = static_cast<unsigned>(httpVersion);
        head = method == http::verb::head;
    }

    void on_response_impl(int, beast::string_view, int, error_code& ec) override {
        ec = http::error::bad_method; // never called for requests
    }

    void on_field_impl(http::field,
                       beast::string_view name,
                       beast::string_view value,
                       error_code&) override {
        request.Header.Add(std::string(name.data(), name.size()),
                           std::string(value.data(), value.size()));
    }

    void on_header_impl(error_code&) override {}

    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        if (length) {
            // The length is only announced: reserve a bounded amount, let the body grow.
            request.Body.reserve(
                static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
        }
    }

    std::size_t on_body_impl(beast::string_view body, error_code&) override {
        request.Body.append(body.data(), body.size());
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        request.Body.append(body.data(), body.size());
        return body.size();
    }

    void on_finish_impl(error_code&) override {}
};

// What the server and its sessions share. Sessions keep it alive, because the
// last of them may be destroyed after the server object.
class Connection {
public:
    virtual ~Connection() = default;
    // Both may be called from any thread; the work happens on the session's I/O thread.
    virtual void CloseIfIdle() = 0;
    virtual void ForceClose() = 0;

    // Since when (steadyNow) the connection waits for a request, the TLS
    // handshake included; 0 while a request is read, handled or answered.
    std::atomic<std::int64_t> IdleSince{0};
};

struct State {
    HttpServerOptions options;
    Handler handler;
    WorkerPool* pool = nullptr; // outlives the I/O threads, see HttpServer::Impl
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> accepted{0};

    mutable std::mutex mu;
    std::condition_variable changed;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
    // Counted without the lock on every request; only a shutdown, which
    // waits for it to reach zero, needs to hear about the changes.
    std::atomic<std::size_t> active{0};
    // Accepted sockets not yet closed, against the cap `maxConnections`.
    std::atomic<std::size_t> open{0};
    std::size_t maxConnections = 0; // set by Start

    // False once shutdown has begun: the caller must close instead. Checking
    // under the same lock as Shutdown's snapshot means no connection slips
    // past both the snapshot and this check.
    bool add(Connection* c, std::weak_ptr<Connection> weak) {
        std::lock_guard lock(mu);
        if (stopping) {
            return false;
        }
        connections.emplace(c, std::move(weak));
        return true;
    }

    void remove(Connection* c) {
        {
            std::lock_guard lock(mu);
            connections.erase(c);
        }
        changed.notify_all();
    }

    void setActive(bool on) {
        on ? ++active : --active;
        // Shutdown sets `stopping` before it waits on `active` under the
        // lock, so a change it must see either comes before its check or
        // finds `stopping` set and wakes it.
        if (!on && stopping) {
            std::lock_guard lock(mu);
            changed.notify_all();
        }
    }

    // Asks the connection that has waited longest for a request to close,
    // making room for a new one. False when every connection is busy.
    bool closeOldestIdle() {
        std::shared_ptr<Connection> oldest;
        {
            std::lock_guard lock(mu);
            std::int64_t oldestSince = 0;
            for (const auto& [raw, weak] : connections) {
                // Registered connections are alive while the lock is held:
                // their destructor removes them under it.
                const std::int64_t since = raw->IdleSince.load(std::memory_order_relaxed);
                if (since != 0 && (oldestSince == 0 || since < oldestSince)) {
                    if (auto c = weak.lock()) {
                        oldest = std::move(c);
                        oldestSince = since;
                    }
                }
            }
            // Claimed, so that the next call picks another one even if this
            // one has not closed yet; a request that began meanwhile keeps it.
            if (!oldest || !oldest->IdleSince.compare_exchange_strong(oldestSince, 0)) {
                return false;
            }
        }
        oldest->CloseIfIdle();
        return true;
    }

    std::vector<std::shared_ptr<Connection>> snapshot() const {
        std::vector<std::shared_ptr<Connection>> out;
        std::lock_guard lock(mu);
        for (const auto& [raw, weak] : connections) {
            if (auto c = weak.lock()) {
                out.push_back(std::move(c));
            }
        }
        return out;
    }
};

// The sink of a streamed answer, shared between its producer (any thread)
// and its session (the I/O thread). Pieces sent wait in `queued` until the
// session takes them all for its next write; `unsent` counts them and the
// write in flight against the backlog bound. A piece sent with SendShared is
// kept by reference: a piece the hub sends to many streams is never copied
// per stream.
class StreamChannel final : public StreamSink {
public:
    using Piece = std::shared_ptr<const std::string>;

    StreamChannel(std::size_t maxBacklog, std::function<void()> wake)
        : limit(maxBacklog), wakeSession(std::move(wake)) {}

    bool Send(std::string_view data) override {
        return data.empty() || SendShared(std::make_shared<const std::string>(data));
    }

    bool SendShared(const Piece& piece) override {
        std::lock_guard lock(mu);
        if (over()) {
            return false;
        }
        if (unsent + piece->size() > limit) {
            // The client does not keep up: drop it rather than hold more.
            // The session is told even while a write of it is stuck.
            dropped = true;
            if (wakeSession) {
                wakeSession();
            }
            return false;
        }
        if (piece->empty()) {
            return true;
        }
        queued.push_back(piece);
        unsent += piece->size();
        wakeLocked();
        return true;
    }

    void Close() override {
        std::lock_guard lock(mu);
        if (!over()) {
            closing = true;
            wakeLocked();
        }
    }

    bool Closed() const override {
        std::lock_guard lock(mu);
        return over();
    }

    bool Dropped() const {
        std::lock_guard lock(mu);
        return dropped;
    }

    std::size_t Backlog() const override {
        std::lock_guard lock(mu);
        return unsent;
    }

    // On the session's side: moves what was queued into `into` (emptied
    // first, its capacity kept).
    struct Taken {
        bool dropped = false;
        bool closing = false;
    };
    Taken Take(std::vector<Piece>& into) {
        into.clear();
        std::lock_guard lock(mu);
        wakePending = false;
        into.swap(queued);
        return Taken{dropped, closing};
    }
    void Written(std::size_t n) {
        std::lock_guard lock(mu);
        unsent -= std::min(n, unsent);
    }
    // The connection is gone or going: nothing more is accepted, and the
    // session is never woken again (it may no longer exist).
    void Detach() {
        std::lock_guard lock(mu);
        detached = true;
        queued.clear();
        queued.shrink_to_fit();
        wakeSession = nullptr;
    }

private:
    bool over() const { return closing || dropped || detached; }

    void wakeLocked() {
        if (!wakePending && wakeSession) {
            wakePending = true;
            wakeSession();
        }
    }

    mutable std::mutex mu;
    const std::size_t limit;
    std::function<void()> wakeSession;
    std::vector<Piece> queued;
    std::size_t unsent = 0;
    bool wakePending = false;
    bool closing = false;
    bool dropped = false;
    bool detached = false;
};

// One connection, plain or TLS. Everything but the handler runs on the
// connection's I/O thread; the handler runs on a worker and posts its answer back.
template <class Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
    static constexpr bool kTLS = !std::is_same_v<Stream, PlainStream>;
    enum class Phase { Handshake, Idle, Reading, Handling, Writing, Streaming, Closing, Closed };

public:
    template <class... Args>
    Session(std::shared_ptr<State> shared, std::string peer, Socket&& socket, Args&... args)
        : state(std::move(shared)), stream(std::move(socket), args...),
          executor(stream.get_executor()), remoteIP(std::move(peer)) {
        ++state->open;
    }

    ~Session() override {
        if (channel) {
            channel->Detach();
        }
        releaseSlot();
        if (counted) {
            state->setActive(false);
        }
        if (registered) {
            state->remove(this);
        }
    }

    void Run() {
        net::dispatch(executor, [self = this->shared_from_this()] { self->begin(); });
    }

    void CloseIfIdle() override {
        net::post(executor, [self = this->shared_from_this()] {
            // A stream ends now: shutting down does not wait for it.
            if (self->phase == Phase::Idle || self->phase == Phase::Handshake ||
                self->phase == Phase::Streaming) {
                self->closeNow();
            }
        });
    }

    void ForceClose() override {
        net::post(executor, [self = this->shared_from_this()] { self->closeNow(); });
    }

private:
    PlainStream& lowest() { return beast::get_lowest_layer(stream); }

    void begin() {
        if (!state->add(this, this->weak_from_this())) {
            closeNow();
            return;
        }
        registered = true;
        if constexpr (kTLS) {
            phase = Phase::Handshake;
            IdleSince = steadyNow();
            lowest().expires_after(state->options.ReadTimeout);
            stream.async_handshake(ssl::stream_base::server,
                                   [self = this->shared_from_this()](const error_code& ec) {
                                       if (ec) {
                                           self->closeNow();
                                       } else {
                                           self->waitRequest();
                                       }
                                   });
        } else {
            waitRequest();
        }
    }

    // Between requests the idle time-out applies; the read time-out starts
    // with the first byte of the next request.
    void waitRequest() {
        phase = Phase::Idle;
        if (state->stopping) {
            closeNow();
            return;
        }
        if (buffer.size() > 0) {
            readHeader();
            return;
        }
        lowest().expires_after(state->options.IdleTimeout);
        IdleSince = steadyNow();
        stream.async_read_some(
            buffer.prepare(kReadChunk),
            [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                self->buffer.commit(n);
                if (self->phase == Phase::Closed || (ec && n == 0)) {
                    self->closeNow();
                    return;
                }
                self->readHeader();
            });
    }

    void readHeader() {
        phase = Phase::Reading;
        IdleSince = 0;
        markActive(true);
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
            state->options.MaxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
        parser->body_limit(state->options.MaxBodyBytes);
        lowest().expires_after(state->options.ReadTimeout);
        http::async_read_header(stream,
                                buffer,
                                *parser,
                                [self = this->shared_from_this()](
                                    const error_code& ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(const error_code& ec) {
        if (ec) {
            readFailed(ec);
            return;
        }
        if (parser->version >= 11 && !parser->is_done() &&
            beast::iequals(parser->request.Header.Get("Expect"), "100-continue")) {
            continueResponse.emplace(http::status::continue_, parser->version);
            http::async_write(stream,
                              *continueResponse,
                              [self = this->shared_from_this()](const error_code& e, std::size_t) {
                                  if (e) {
                                      self->closeNow();
                                  } else {
                                      self->readBody();
                                  }
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        if (parser->is_done()) {
            onRequest();
            return;
        }
        http::async_read(stream,
                         buffer,
                         *parser,
                         [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                             if (ec) {
                                 self->readFailed(ec);
                             } else {
                                 self->onRequest();
                             }
                         });
    }

    void readFailed(const error_code& ec) {
        if (phase == Phase::Closed) {
            return;
        }
        if (ec == http::error::header_limit) {
            refuse(431, "431 Request Header Fields Too Large");
        } else if (ec == http::error::body_limit) {
            // Bodies come from API clients, which read the failure envelope.
            Response r = apiError(base::Sprintf("request body too large: the limit is %d bytes",
                                                state->options.MaxBodyBytes));
            r.Status = 413;
            refuse(std::move(r));
        } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
            refuse(400, "400 Bad Request");
        } else {
            // The client went away, timed out, or the TLS layer failed: no one to answer.
            closeNow();
        }
    }

    void refuse(int status, std::string_view text) {
        Response r;
        r.Status = status;
        r.ContentType = "text/plain; charset=utf-8";
        r.Body = text;
        refuse(std::move(r));
    }

    // Answers and closes: what follows the refused request cannot be read.
    void refuse(Response r) {
        keepAlive = false;
        headRequest = false;
        write(std::move(r));
    }

    void onRequest() {
        lowest().expires_never();
        keepAlive = parser->keep_alive();
        version = parser->version;
        headRequest = parser->head;
        Request request = std::move(parser->request);
        parser.reset();
        std::string target = std::move(request.Target);
        if (!ParseTarget(target, request)) {
            refuse(400, "400 Bad Request");
            return;
        }
        request.RemoteIP = remoteIP;
        phase = Phase::Handling;
        if (state->options.Inline && state->options.Inline(request)) {
            write(answer(request));
            return;
        }
        bool queued = state->pool->Submit(
            [self = this->shared_from_this(), request = std::move(request)]() mutable {
                self->handle(request);
            });
        if (!queued) {
            closeNow();
        }
    }

    Response answer(Request& request) {
        try {
            return state->handler(request);
        } catch (...) {
            Response response;
            response.Status = 500;
            return response;
        }
    }

    // On a worker thread.
    void handle(Request& request) {
        Response response = answer(request);
        net::post(executor, [self = this->shared_from_this(), r = std::move(response)]() mutable {
            self->write(std::move(r));
        });
    }

    void write(Response r) {
        if (phase == Phase::Closed) {
            return;
        }
        res = {};
        res.version(version);
        res.result(static_cast<unsigned>(r.Status));
        res.set(http::field::date, httpDate());
        if (!r.ContentType.empty() && validFieldText(r.ContentType)) {
            res.set(http::field::content_type, r.ContentType);
        }
        for (const auto& [name, value] : r.Headers) {
            if (!name.empty() && validFieldText(name) && validFieldText(value)) {
                res.insert(name, value);
            }
        }
        if (r.Stream && !headRequest) {
            writeStreamHead(std::move(r));
            return;
        }
        bodyFile = std::move(r.BodyFile);
        sharedBody = bodyFile ? nullptr : std::move(r.SharedBody);
        bodyFileOffset = 0;
        bodyFileSize = 0;
        if (bodyFile) {
            struct stat st {};
            if (::fstat(bodyFile->get(), &st) == 0) {
                bodyFileSize = static_cast<std::uint64_t>(st.st_size);
            }
            bodyFileOffset = std::min(r.BodyFileOffset, bodyFileSize);
            if (r.BodyFileLength) {
                bodyFileSize = std::min(bodyFileSize, bodyFileOffset + *r.BodyFileLength);
            }
        } else {
            res.body() = std::move(r.Body);
        }
        res.keep_alive(keepAlive && !state->stopping);
        res.prepare_payload();
        if (bodyFile) {
            res.content_length(bodyFileSize - bodyFileOffset);
        } else if (sharedBody) {
            res.content_length(sharedBody->size());
        }
        if (headRequest) {
            auto size = bodyFile     ? bodyFileSize - bodyFileOffset
                        : sharedBody ? sharedBody->size()
                                     : res.body().size();
            sharedBody.reset();
            res.body().clear();
            res.content_length(size);
        }
        if (res.result() == http::status::not_modified) {
            // A 304 has no content, and a length here would have to be that
            // of the answer it stands for.
            res.erase(http::field::content_length);
        }
        phase = Phase::Writing;
        lowest().expires_after(state->options.WriteTimeout);
        formatHead();
        if (bodyFile) {
            if (headRequest) {
                bodyFileSize = 0;
            }
            net::async_write(stream,
                             net::buffer(head),
                             [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                                 self->writeFileBody(ec);
                             });
            return;
        }
        const std::array<net::const_buffer, 2> wire{
            net::buffer(head),
            sharedBody ? net::buffer(*sharedBody) : net::const_buffer(net::buffer(res.body()))};
        net::async_write(
            stream, wire, [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                self->onWrite(ec);
            });
    }

    // The header block as one contiguous text and the body as it is: two
    // buffers cost far less to send than the serializer's per-field buffer
    // sequence, which dominated the cost of small answers.
    void formatHead() {
        head.clear();
        head += "HTTP/";
        head += std::to_string(res.version() / 10);
        head += '.';
        head += std::to_string(res.version() % 10);
        head += ' ';
        head += std::to_string(res.result_int());
        head += ' ';
        head += res.reason();
        head += "\r\n";
        for (const auto& field : res.base()) {
            head += field.name_string();
            head += ": ";
            head += field.value();
            head += "\r\n";
        }
        head += "\r\n";
    }

    // A streamed answer: the header without a length, then the producer is
    // started on a worker and what it sends goes out as it comes. The
    // connection closes when the stream ends.
    void writeStreamHead(Response r) {
        chunked = version >= 11;
        if (chunked) {
            res.set(http::field::transfer_encoding, "chunked");
        }
        res.keep_alive(false);
        keepAliveText = std::move(r.StreamKeepAlive);
        phase = Phase::Writing;
        lowest().expires_after(state->options.WriteTimeout);
        formatHead();
        std::weak_ptr<Session> weak = this->shared_from_this();
        channel =
            std::make_shared<StreamChannel>(state->options.StreamMaxBacklog, [weak, ex = executor] {
                net::post(ex, [weak] {
                    if (auto self = weak.lock()) {
                        self->flushStream();
                    }
                });
            });
        net::async_write(stream,
                         net::buffer(head),
                         [self = this->shared_from_this(), producer = std::move(r.Stream)](
                             const error_code& ec, std::size_t) mutable {
                             self->startStream(ec, std::move(producer));
                         });
    }

    void startStream(const error_code& ec, StreamProducer producer) {
        if (ec || phase == Phase::Closed || state->stopping) {
            closeNow();
            return;
        }
        phase = Phase::Streaming;
        IdleSince = 0;
        // A stream is not a request in flight: shutting down ends it
        // instead of waiting for it.
        markActive(false);
        lowest().expires_never();
        lastStreamWrite = std::chrono::steady_clock::now();
        keepAliveTimer.emplace(executor);
        armKeepAlive();
        watchClient();
        bool queued =
            state->pool->Submit([producer = std::move(producer), sink = channel]() mutable {
                try {
                    producer(sink);
                } catch (...) {
                    sink->Close();
                }
            });
        if (!queued) {
            closeNow();
        }
    }

    // Reads (and drops) what the client sends while it is streamed to, so
    // that a client that goes away is noticed at once, not at the next write.
    void watchClient() {
        stream.async_read_some(
            net::buffer(scratch),
            [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                if (self->phase != Phase::Streaming) {
                    return;
                }
                if (ec) {
                    self->closeNow();
                } else {
                    self->watchClient();
                }
            });
    }

    void armKeepAlive() {
        if (keepAliveText.empty()) {
            return;
        }
        keepAliveTimer->expires_after(state->options.StreamKeepAlive);
        keepAliveTimer->async_wait([self = this->shared_from_this()](const error_code& ec) {
            if (ec || self->phase != Phase::Streaming) {
                return;
            }
            if (std::chrono::steady_clock::now() - self->lastStreamWrite >=
                self->state->options.StreamKeepAlive) {
                std::ignore = self->channel->Send(self->keepAliveText);
            }
            self->armKeepAlive();
        });
    }

    // Writes what the producer queued, one write at a time; ends the answer
    // when the producer closed the stream and everything has gone out.
    void flushStream() {
        if (phase != Phase::Streaming) {
            return;
        }
        if (channel->Dropped()) {
            closeNow();
            return;
        }
        if (streamWriting) {
            return; // the write's end takes what was queued meanwhile
        }
        const auto taken = channel->Take(streamPieces);
        if (taken.dropped) {
            closeNow();
            return;
        }
        // One write of every piece queued since the last: in HTTP/1.1 as one
        // chunk, its size line, the pieces as they are and the chunk's end.
        streamBuffers.clear();
        std::size_t payload = 0;
        for (const auto& piece : streamPieces) {
            payload += piece->size();
        }
        if (payload > 0) {
            if (chunked) {
                auto end =
                    std::to_chars(
                        chunkHead.data(), chunkHead.data() + chunkHead.size() - 2, payload, 16)
                        .ptr;
                *end++ = '\r';
                *end++ = '\n';
                streamBuffers.emplace_back(chunkHead.data(),
                                           static_cast<std::size_t>(end - chunkHead.data()));
            }
            for (const auto& piece : streamPieces) {
                streamBuffers.emplace_back(piece->data(), piece->size());
            }
            if (chunked) {
                streamBuffers.emplace_back(kCRLF.data(), kCRLF.size());
            }
        }
        const bool last = taken.closing;
        if (last && chunked) {
            streamBuffers.emplace_back(kLastChunk.data(), kLastChunk.size());
        }
        if (streamBuffers.empty()) {
            if (last) {
                closeNow();
            }
            return;
        }
        streamWriting = true;
        lowest().expires_after(state->options.WriteTimeout);
        net::async_write(
            stream,
            streamBuffers,
            [self = this->shared_from_this(), payload, last](const error_code& ec, std::size_t) {
                self->streamWriting = false;
                self->streamPieces.clear();
                self->channel->Written(payload);
                if (ec || self->phase != Phase::Streaming) {
                    self->closeNow();
                    return;
                }
                self->lowest().expires_never();
                self->lastStreamWrite = std::chrono::steady_clock::now();
                if (last) {
                    // The client has the whole answer; closing
                    // sends the end after it.
                    self->closeNow();
                    return;
                }
                self->flushStream();
            });
    }

    // Sends the next piece of a file body after the previous write, then
    // ends the answer as onWrite does. The write timeout counts per piece.
    void writeFileBody(const error_code& ec) {
        if (ec || phase == Phase::Closed || bodyFileOffset >= bodyFileSize) {
            bodyFile.reset();
            fileChunk = {};
            onWrite(ec);
            return;
        }
        fileChunk.resize(kFileChunk);
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(fileChunk.size(), bodyFileSize - bodyFileOffset));
        ssize_t n = -1;
        do {
            n = ::pread(
                bodyFile->get(), fileChunk.data(), want, static_cast<off_t>(bodyFileOffset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // The announced length can no longer be kept: end the connection.
            bodyFile.reset();
            closeNow();
            return;
        }
        bodyFileOffset += static_cast<std::uint64_t>(n);
        lowest().expires_after(state->options.WriteTimeout);
        net::async_write(stream,
                         net::buffer(fileChunk.data(), static_cast<std::size_t>(n)),
                         [self = this->shared_from_this()](const error_code& e, std::size_t) {
                             self->writeFileBody(e);
                         });
    }

    void onWrite(const error_code& ec) {
        sharedBody.reset();
        markActive(false);
        if (ec || phase == Phase::Closed) {
            closeNow();
        } else if (!res.keep_alive()) {
            finish();
        } else {
            waitRequest();
        }
    }

    // Closing after an answer: tell the client we are done, then give it a
    // moment to stop sending before the socket goes away.
    void finish() {
        phase = Phase::Closing;
        lowest().expires_after(kLingerTimeout);
        if constexpr (kTLS) {
            stream.async_shutdown(
                [self = this->shared_from_this()](const error_code&) { self->closeNow(); });
        } else {
            error_code ignored;
            lowest().socket().shutdown(net::socket_base::shutdown_send, ignored);
            drain();
        }
    }

    void drain() {
        stream.async_read_some(
            net::buffer(scratch),
            [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                if (ec || self->phase == Phase::Closed) {
                    self->closeNow();
                } else {
                    self->drain();
                }
            });
    }

    void closeNow() {
        if (phase == Phase::Closed) {
            return;
        }
        phase = Phase::Closed;
        IdleSince = 0;
        markActive(false);
        if (channel) {
            channel->Detach();
        }
        if (keepAliveTimer) {
            keepAliveTimer->cancel();
        }
        lowest().close();
        releaseSlot();
    }

    // The socket no longer counts against the connection cap once closed.
    void releaseSlot() {
        if (!released) {
            released = true;
            --state->open;
        }
    }

    void markActive(bool on) {
        if (on != counted) {
            counted = on;
            state->setActive(on);
        }
    }

    std::shared_ptr<State> state;
    Stream stream;
    typename Stream::executor_type executor;
    std::string remoteIP;
    beast::flat_buffer buffer;
    std::optional<RequestParser> parser;
    std::optional<http::response<http::empty_body>> continueResponse;
    http::response<http::string_body> res;
    std::string head; // the header block of `res` while it is written
    // A file body while it is sent: the file, how far, and the piece in flight.
    static constexpr std::size_t kFileChunk = 64 * 1024;
    std::shared_ptr<base::UniqueFd> bodyFile;
    std::shared_ptr<const std::string> sharedBody; // the body being written, when shared
    std::uint64_t bodyFileOffset = 0;
    std::uint64_t bodyFileSize = 0;
    std::vector<char> fileChunk;
    std::array<char, 1024> scratch{};
    // A streamed answer: its sink, the piece being written, and the keep-alive.
    static constexpr std::string_view kCRLF = "\r\n";
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    std::shared_ptr<StreamChannel> channel;
    std::vector<StreamChannel::Piece> streamPieces; // in flight
    std::vector<net::const_buffer> streamBuffers;
    std::array<char, 20> chunkHead{};
    std::string keepAliveText;
    std::optional<net::steady_timer> keepAliveTimer;
    std::chrono::steady_clock::time_point lastStreamWrite;
    bool streamWriting = false;
    bool chunked = false;
    Phase phase = Phase::Handshake;
    bool registered = false;
    bool counted = false;
    bool released = false;
    bool keepAlive = false;
    bool headRequest = false;
    unsigned version = 11;
};

using PlainSession = Session<PlainStream>;
using TLSSession = Session<TLSStream>;

std::string peerAddress(const Socket& socket) {
    error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) {
        return {};
    }
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

std::string hostPort(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) {
        return base::Sprintf("[%s]:%d", host, port);
    }
    return base::Sprintf("%s:%d", host, port);
}

int ioThreads(int configured) {
    if (configured > 0) {
        return configured;
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
}

// Runs `io` until it stops, in rounds: wait for one handler, then run what
// else is ready, up to kRoundHandlers. Log lines written through
// log::WriteLine during a round (the access lines of the probes answered
// here) go out together when it ends.
void runInRounds(net::io_context& io) {
    constexpr int kRoundHandlers = 64;
    while (true) {
        log::LineBatch batch;
        if (io.run_one() == 0) {
            return;
        }
        for (int n = 1; n < kRoundHandlers && io.poll_one() > 0; ++n) {
        }
    }
}

} // namespace

// One io_context per I/O thread, each run by that thread alone: a
// connection lives on one of them from accept to close, so its handlers never
// run concurrently and need no strand, and the threads share no scheduler
// lock. The acceptor lives on the first and deals connections out in turn.
//
// Members are destroyed in reverse order: the worker pool (whose jobs post to
// the io_contexts) and the acceptor go before the io_contexts, and the TLS
// context, which sessions destroyed with the io_contexts still use, after them.
struct HttpServer::Impl {
    explicit Impl(HttpServerOptions o, Handler h)
        : state(std::make_shared<State>()), pool(o.MaxWorkers, o.WorkerIdleTimeout) {
        for (int n = 0; n < ioThreads(o.IOThreads); ++n) {
            contexts.push_back(std::make_unique<net::io_context>(1));
        }
        state->options = std::move(o);
        state->handler = std::move(h);
        state->pool = &pool;
    }

    base::Status loadTLS();
    base::Status listen();
    void limitConnections();
    void accept();
    void makeRoom();
    void retryAccept(std::chrono::milliseconds after);
    void onAccept(const error_code& ec, Socket socket);
    void logAcceptFailure(const error_code& ec);
    void stopThreads();

    const HttpServerOptions& options() const { return state->options; }

    std::optional<ssl::context> tls;
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::size_t nextContext = 0; // on the acceptor's thread
    std::shared_ptr<State> state;
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> acceptRetry;
    // When accepting last asked an idle connection to close to make room
    // (on the acceptor's thread).
    std::optional<std::chrono::steady_clock::time_point> madeRoomAt;
    // Accept failures on the acceptor's thread: when one was last logged and
    // how many have gone unlogged since.
    std::optional<std::chrono::steady_clock::time_point> acceptLoggedAt;
    std::uint64_t acceptUnlogged = 0;
    WorkerPool pool;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    bool started = false;
    bool stopped = false;
};

base::Status HttpServer::Impl::loadTLS() {
    const auto& o = options();
    auto cert = base::ReadFile(o.CertFile);
    if (!cert) {
        return base::Errorf("failed to load TLS certificate: %w", cert.error());
    }
    auto key = base::ReadFile(o.KeyFile);
    if (!key) {
        return base::Errorf("failed to load TLS key: %w", key.error());
    }
    tls.emplace(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                     ssl::context::single_dh_use);
    error_code ec;
    tls->use_certificate_chain(net::buffer(*cert), ec);
    if (ec) {
        return base::Errorf("failed to load TLS certificate %s: %s", o.CertFile, errorText(ec));
    }
    tls->use_private_key(net::buffer(*key), ssl::context::pem, ec);
    if (ec) {
        return base::Errorf("failed to load TLS key %s: %s", o.KeyFile, errorText(ec));
    }
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
        return base::Errorf("TLS key %s does not match certificate %s", o.KeyFile, o.CertFile);
    }
    return {};
}

base::Status HttpServer::Impl::listen() {
    const auto& o = options();
    std::string address = hostPort(o.Host, o.Port);
    error_code ec;
    tcp::resolver resolver(*contexts.front());
    auto results = resolver.resolve(o.Host, std::to_string(o.Port), tcp::resolver::passive, ec);
    if (ec || results.empty()) {
        return base::Errorf("listen tcp %s: lookup %s: %s", address, o.Host, errorText(ec));
    }
    tcp::endpoint endpoint = results.begin()->endpoint();
    acceptor.emplace(*contexts.front());
    acceptor->open(endpoint.protocol(), ec);
    if (ec) {
        return base::Errorf("listen tcp %s: socket: %s", address, errorText(ec));
    }
    acceptor->set_option(net::socket_base::reuse_address(true), ec);
    acceptor->bind(endpoint, ec);
    if (ec) {
        return base::Errorf("listen tcp %s: bind: %s", address, errorText(ec));
    }
    acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        return base::Errorf("listen tcp %s: listen: %s", address, errorText(ec));
    }
    port = acceptor->local_endpoint(ec).port();
    acceptRetry.emplace(acceptor->get_executor());
    return {};
}

// The cap on open connections: the configured one, lowered to what the
// descriptor limit leaves after the reserve for the work requests start.
void HttpServer::Impl::limitConnections() {
    std::size_t cap = std::max<std::size_t>(options().MaxConnections, 1);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const rlim_t reserve = std::max(kReservedDescriptors, files.rlim_cur / 4);
        const rlim_t room = files.rlim_cur > reserve ? files.rlim_cur - reserve : 0;
        const std::size_t fits = std::max<std::size_t>(room, kMinConnections);
        if (fits < cap) {
            log::Warn("Connection limit lowered to fit the open file limit",
                      {{"max_connections", fits},
                       {"configured", cap},
                       {"open_file_limit", static_cast<std::uint64_t>(files.rlim_cur)}});
            cap = fits;
        }
    }
    state->maxConnections = cap;
}

void HttpServer::Impl::accept() {
    if (state->stopping) {
        return;
    }
    if (state->open >= state->maxConnections) {
        if (madeRoomAt && std::chrono::steady_clock::now() - *madeRoomAt < kMakeRoomWait) {
            retryAccept(kCloseWait); // the connection asked to close is still going
            return;
        }
        madeRoomAt.reset();
        // Nobody is closed before a new client is actually waiting.
        acceptor->async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
            if (!ec && !state->stopping) {
                makeRoom();
            }
        });
        return;
    }
    madeRoomAt.reset(); // the room made, if any, is taken now
    net::io_context& home = *contexts[nextContext];
    nextContext = (nextContext + 1) % contexts.size();
    acceptor->async_accept(
        home, [this](const error_code& ec, Socket socket) { onAccept(ec, std::move(socket)); });
}

// A client waits at the cap: the connection idle the longest makes room for
// it. When every connection is busy with a request, the client waits in the
// listen queue until one is done.
void HttpServer::Impl::makeRoom() {
    if (state->open < state->maxConnections) {
        accept();
    } else if (state->closeOldestIdle()) {
        madeRoomAt = std::chrono::steady_clock::now();
        retryAccept(kCloseWait);
    } else {
        retryAccept(kAcceptRetry);
    }
}

void HttpServer::Impl::retryAccept(std::chrono::milliseconds after) {
    acceptRetry->expires_after(after);
    acceptRetry->async_wait([this](const error_code& e) {
        if (!e && !state->stopping) {
            accept();
        }
    });
}

void HttpServer::Impl::onAccept(const error_code& ec, Socket socket) {
    if (ec == net::error::operation_aborted || state->stopping) {
        return;
    }
    if (ec) {
        logAcceptFailure(ec);
        if (ec == net::error::no_descriptors || ec.value() == ENFILE) {
            // Something else holds the descriptors (tasks, files): give one
            // back by closing the longest idle connection.
            std::ignore = state->closeOldestIdle();
        }
        // Pause instead of spinning on a listener that stays readable, then go on serving.
        retryAccept(kAcceptRetry);
        return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string peer = peerAddress(socket);
    state->accepted++;
    if (tls) {
        std::make_shared<TLSSession>(state, std::move(peer), std::move(socket), *tls)->Run();
    } else {
        std::make_shared<PlainSession>(state, std::move(peer), std::move(socket))->Run();
    }
    accept();
}

// A client that keeps the server out of descriptors makes accept fail many
// times a second: one line per interval is enough to tell.
void HttpServer::Impl::logAcceptFailure(const error_code& ec) {
    const auto now = std::chrono::steady_clock::now();
    if (acceptLoggedAt && now - *acceptLoggedAt < kAcceptLogInterval) {
        ++acceptUnlogged;
        return;
    }
    log::Warn("Failed to accept connection",
              {{"error", errorText(ec)}, {"unlogged_failures", acceptUnlogged}});
    acceptLoggedAt = now;
    acceptUnlogged = 0;
}

void HttpServer::Impl::stopThreads() {
    work.clear();
    for (auto& io : contexts) {
        io->stop();
    }
    for (auto& t : threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    threads.clear();
}

HttpServer::HttpServer(HttpServerOptions options, Handler handler)
    : impl(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() {
    if (impl->started && !impl->stopped) {
        impl->state->stopping = true;
        for (auto& c : impl->state->snapshot()) {
            c->ForceClose();
        }
    }
    impl->stopThreads();
}

base::Status HttpServer::Start() {
    if (impl->started) {
        return base::Error("server already started");
    }
    if (impl->options().TLS) {
        DORVANE_TRY(impl->loadTLS());
    }
    DORVANE_TRY(impl->listen());
    impl->limitConnections();
    for (auto& io : impl->contexts) {
        impl->work.push_back(net::make_work_guard(*io));
    }
    net::post(impl->acceptor->get_executor(), [i = impl.get()] { i->accept(); });
    for (auto& context : impl->contexts) {
        impl->threads.emplace_back([&io = *context] {
            while (true) {
                try {
                    runInRounds(io);
                    return;
                } catch (const std::exception& e) {
                    log::Error("HTTP server I/O thread failed", {{"error", e.what()}});
                }
            }
        });
    }
    impl->started = true;
    return {};
}

std::uint16_t HttpServer::Port() const {
    return impl->port;
}

base::Status HttpServer::Shutdown(std::chrono::milliseconds grace) {
    if (!impl->started) {
        return base::Error("server not started");
    }
    if (impl->stopped) {
        return {};
    }
    auto& state = *impl->state;
    state.stopping = true;

    std::promise<void> closed;
    net::post(impl->acceptor->get_executor(), [&closed, i = impl.get()] {
        error_code ignored;
        i->acceptor->close(ignored);
        i->acceptRetry->cancel();
        closed.set_value();
    });
    closed.get_future().wait();

    for (auto& c : state.snapshot()) {
        c->CloseIfIdle();
    }
    bool drained;
    {
        std::unique_lock lock(state.mu);
        drained = state.changed.wait_for(lock, grace, [&] { return state.active == 0; });
    }
    if (!drained) {
        for (auto& c : state.snapshot()) {
            c->ForceClose();
        }
    }
    {
        // Connections that answered their last request are closing on their
        // own; give them the linger time before the I/O threads stop.
        std::unique_lock lock(state.mu);
        state.changed.wait_for(lock, kLingerTimeout + std::chrono::milliseconds{100}, [&] {
            return state.connections.empty();
        });
    }
    impl->stopThreads();
    impl->stopped = true;
    if (!drained) {
        return base::Error("context deadline exceeded");
    }
    return {};
}

HttpServerStats HttpServer::Stats() const {
    HttpServerStats stats;
    {
        std::lock_guard lock(impl->state->mu);
        stats.OpenConnections = impl->state->connections.size();
        stats.ActiveRequests = impl->state->active;
    }
    stats.MaxConnections = impl->state->maxConnections;
    stats.WorkerThreads = impl->pool.Threads();
    stats.AcceptedConnections = impl->state->accepted.load();
    return stats;
}

} // namespace dorvane::http
