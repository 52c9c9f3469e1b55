// The transport against real sockets on 127.0.0.1. Every wait is bounded, so a
// fault shows as a failure, never as a hung test.

#include "base/format.hpp"
#include "http/http_server.hpp"
#include "http/probes.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "support/temp_dir.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <thread>
#include <vector>

namespace dorvane::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Sets libcurl up once, before the first test. Several tests create clients on different threads
// at the same time, and leaving the global set-up to the first of those handles could make it
// race.
class CurlEnvironment : public ::testing::Environment {
public:
    void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void TearDown() override { curl_global_cleanup(); }
};
// GoogleTest takes ownership of the object, so nothing here deletes it. The variable exists for
// its initialiser, which registers the environment before the tests run.
[[maybe_unused]] ::testing::Environment* const curlEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Polls every 10 ms. The condition is tried before the clock is looked at, so one that already
// holds costs no wait. It runs many times on the calling thread and should therefore have no side
// effects. A test can also use it the other way round, expecting false to show that something did
// not happen within max.
template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds max = 5s) {
    auto deadline = Clock::now() + max;
    while (!pred()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A gate handlers wait at until the test opens it (at most 10 s, so a failed
// test cannot hang).
class Gate {
public:
    // The gate stays open for good: a later Wait returns at once, and a second Open, as from the
    // fixture's destructor, changes nothing.
    void Open() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        // Wakes all waiters, since several handlers can be held at the same gate.
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mu);
        // The condition covers both a wake-up without cause and an Open that came before the wait.
        // The outcome is not looked at, so after 10 s a handler simply goes on.
        cv.wait_for(lock, 10s, [&] { return open; });
    }

private:
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
};

// Status stays 0 when no answer arrived, which lets a test tell a cut connection from an HTTP
// error.
struct Reply {
    long status = 0;
    std::string headers;
    std::string body;
    std::string error; // curl's text when no answer arrived
};

// One curl handle: successive requests reuse its connection.
class Client {
public:
    Client() : handle(curl_easy_init()) {}
    // The handle goes first, because it refers to the resolve list until it is cleaned up.
    ~Client() {
        curl_easy_cleanup(handle);
        curl_slist_free_all(resolve);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Trusts `caFile` and sends "localhost:<port>" to 127.0.0.1.
    void UseTLS(const std::string& caFile, std::uint16_t port) {
        // Sends the name to the loopback address without a lookup. The URL has to say localhost so
        // that it matches the name in the test certificate, while the server listens on the IPv4
        // address alone.
        resolve = curl_slist_append(resolve, base::Sprintf("localhost:%d:127.0.0.1", port).c_str());
        // libcurl keeps the pointer and does not copy the list, so the list lives as long as the
        // client.
        curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
    }

    // Sets the output options anew for each call, since they point into the Reply of this call.
    // The handle itself is kept, and with it the open connection.
    Reply Get(const std::string& url) {
        Reply reply;
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        // Keeps libcurl from using signals for its time-outs, which would not suit a process with
        // many threads.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        // Longer than the 10 s a gate holds a handler, so a held request ends by its answer before
        // the client gives up.
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 15000L);
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
        // Called for each header line, the status line included, so headers collects the whole
        // head of the answer.
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &append);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply.headers);
        CURLcode rc = curl_easy_perform(handle);
        if (rc != CURLE_OK) {
            reply.error = curl_easy_strerror(rc);
            return reply;
        }
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
        return reply;
    }

private:
    // The callback for both headers and body; out is the string set as the matching data option.
    // libcurl treats any return value other than the number of bytes offered as a failure and ends
    // the transfer.
    static std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }

    CURL* handle;
    curl_slist* resolve = nullptr;
};

// Raw sockets, for what curl will not do: idle, slow, oversized and broken clients.
int connectTo(std::uint16_t port) {
    // SOCK_CLOEXEC keeps the descriptor out of child processes, such as the openssl command other
    // tests start. An inherited copy would hold the connection open after this side closed it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Bounds each send, and on Linux the connect as well, to 5 s. Reads are bounded apart from
    // this, by the poll calls in the readers below.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection gives -1 with nothing left to close. The shutdown test relies on that
    // value to see that the port no longer listens.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The kernel may take just part of the data, so the loop goes on with the rest. False means that
// the peer is gone or the send time-out passed; some bytes may have left by then.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and end the whole test program.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Closes with a reset instead of an orderly close.
void resetConnection(int fd) {
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// One answer (headers and a Content-Length body); what arrived so far when
// the connection closes or `max` passes.
std::string readResponse(int fd, std::chrono::milliseconds max = 5s) {
    std::string in;
    auto deadline = Clock::now() + max;
    while (true) {
        auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string lower = in.substr(0, end);
            // Header names may come in any case, so the search runs on a lower-case copy; the text
            // returned is untouched.
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            // Stays 0 without a Content-Length header, so such an answer is complete at its blank
            // line. That is how an interim 100 answer is returned by itself.
            std::size_t length = 0;
            if (auto at = lower.find("content-length:"); at != std::string::npos) {
                // 15 is the length of "content-length:", and stoul skips the space after it.
                length = std::stoul(lower.substr(at + 15));
            }
            // The 4 is the blank line's "\r\n\r\n". With the headers ending at offset 100 and a
            // length of 10, the answer is complete at 114 bytes.
            if (in.size() >= end + 4 + length) {
                return in;
            }
        }
        // Worked out again on each turn, so that max bounds the whole read and not each wait: a
        // server sending single bytes cannot stretch it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return in;
        }
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative value an error such as a reset; both end the
        // read with what has arrived.
        if (n <= 0) {
            return in;
        }
        in.append(buf, static_cast<std::size_t>(n));
    }
}

// Whether the server closed `fd` within `max` (reading and dropping any data).
bool closedWithin(int fd, std::chrono::milliseconds max) {
    auto deadline = Clock::now() + max;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        // Running out of time means the connection is still open, hence false.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buf[4096];
        // A reset counts as closed just like an orderly end.
        if (::recv(fd, buf, sizeof buf, 0) <= 0) {
            return true;
        }
    }
}

// What arrives on `fd` until `want` has arrived, the connection closes or
// `max` passes (empty `want`: until the close).
std::string readUntil(int fd, std::string_view want, std::chrono::milliseconds max = 5s) {
    std::string in;
    auto deadline = Clock::now() + max;
    // An empty text is found in any string, so without the first test the loop would stop before
    // reading at all.
    while (want.empty() || in.find(want) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            // Leaves with what has arrived. A time-out is not reported apart, so callers compare
            // the text they get back.
            break;
        }
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
}

// The sinks of streamed answers, handed to the test as their producers start.
class Streams {
public:
    // The Stream function hands its sink over and returns. The test then plays the producer from
    // its own thread, and this object must still exist when the server starts a stream.
    Response Answer(std::string keepAlive = "") {
        Response r;
        r.ContentType = "text/event-stream";
        r.StreamKeepAlive = std::move(keepAlive);
        r.Stream = [this](std::shared_ptr<StreamSink> sink) {
            {
                std::lock_guard lock(mu);
                sinks.push_back(std::move(sink));
            }
            cv.notify_all();
        };
        return r;
    }
    // The next stream's sink; null when none started within 5 s.
    std::shared_ptr<StreamSink> Next() {
        // Hands the sinks out in the order the streams started, one per call. The vector keeps its
        // own reference, so a sink does not go away when the test lets go of it.
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, 5s, [&] { return sinks.size() > taken; })) {
            return nullptr;
        }
        return sinks[taken++];
    }

private:
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<StreamSink>> sinks;
    std::size_t taken = 0;
};

// Linux lists one entry per thread of the process in this folder. The test's own threads count
// too, so callers compare against a generous bound.
std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// HTTP/1.1 without a Connection header, so the connection stays open after the answer and can be
// used again.
constexpr std::string_view kHealthRequest = "GET /health HTTP/1.1\r\nHost: test\r\n\r\n";

// Gives each test a router with three routes, a gate and a server that is not yet running. A test
// that needs more routes adds them first, then calls start(), then uses url(). Requests to /slow
// stay inside their handler until the gate opens, which lets a test look at the server while work
// is in progress.
class HttpServerTest : public ::testing::Test {
protected:
    HttpServerTest() {
        router.Handle("GET", "/health", "handleHealthCheck", handleHealthCheck);
        router.Handle("GET", "/slow", "slow", [this](Request&) {
            // Counted before the wait, so once a test sees the number it knows that the handler is
            // running and held.
            ++slowStarted;
            gate.Wait();
            return apiSuccess();
        });
        router.Handle("POST", "/echo", "echo", [](Request& request) {
            Response response;
            response.ContentType = "text/plain";
            // Returns method and body together, so a test can see that the body reached the
            // handler complete.
            response.Body = request.Method + " " + request.Body;
            return response;
        });
    }

    ~HttpServerTest() override {
        // Opened first, because handlers may still be held at the gate and would keep the server
        // from finishing. The server is then destroyed while the router and gate its handlers use
        // still exist.
        gate.Open();
        server.reset();
    }

    // Two I/O threads unless a test asks otherwise, so that connections are
    // dealt out to more than one event loop.
    void start(HttpServerOptions options = {}) {
        // Zero is taken as not chosen by the test.
        if (options.IOThreads == 0) {
            options.IOThreads = 2;
        }
        options.Host = "127.0.0.1";
        // Port 0 lets the kernel pick a free port, so tests running side by side do not collide.
        // The number is known after Start and comes from Port().
        options.Port = 0;
        server = std::make_unique<HttpServer>(options, router.AsHandler());
        auto st = server->Start();
        ASSERT_TRUE(st) << st.error().message();
        ASSERT_NE(server->Port(), 0);
    }

    std::string url(std::string_view path) const {
        return base::Sprintf("http://127.0.0.1:%d%s", server->Port(), path);
    }

    Router router;
    Gate gate;
    std::atomic<int> slowStarted{0};
    std::unique_ptr<HttpServer> server;
};

TEST_F(HttpServerTest, KeepAliveReusesTheConnection) {
    start();
    Client client;
    for (int i = 0; i < 3; ++i) {
        Reply reply = client.Get(url("/health"));
        ASSERT_EQ(reply.status, 200) << reply.error;
        EXPECT_THAT(reply.body,
                    StartsWith(R"({"code":0,"message":"success","data":{"status":"healthy")"));
        EXPECT_THAT(reply.headers, HasSubstr("Content-Type: application/json; charset=utf-8"));
    }
    // Three requests but one accepted connection: the client found its connection still open each
    // time.
    EXPECT_EQ(server->Stats().AcceptedConnections, 1U);

    // HTTP/1.0 without keep-alive: one answer, then the server closes.
    int fd = connectTo(server->Port());
    ASSERT_GE(fd, 0);
    // HTTP/1.0 asks for no Host header, and its connections end after the answer unless the client
    // asks otherwise.
    ASSERT_TRUE(sendAll(fd, "GET /health HTTP/1.0\r\n\r\n"));
    EXPECT_THAT(readResponse(fd), StartsWith("HTTP/1.0 200 OK"));
    EXPECT_TRUE(closedWithin(fd, 2s));
    ::close(fd);
}

TEST_F(HttpServerTest, ThousandIdleConnectionsDoNotDelayAFreshClient) {
    start();
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        int fd = connectTo(server->Port());
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
        // Each connection completes one request before it goes quiet, so these are kept-alive
        // connections and not merely accepted ones.
        ASSERT_TRUE(sendAll(fd, kHealthRequest));
        ASSERT_THAT(readResponse(fd), StartsWith("HTTP/1.1 200")) << "connection " << i;
    }
    EXPECT_EQ(server->Stats().OpenConnections, 1000U);
    // The bound leaves room for I/O threads, workers and the test itself, yet lies far below the
    // 1000 that one thread per connection would need.
    EXPECT_LT(threadCount(), 100U) << "idle connections must not hold threads";

    auto begin = Clock::now();
    Reply reply = Client().Get(url("/health"));
    auto took = since(begin);
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_LT(took, 2s);
    for (int fd : idle) {
        ::close(fd);
    }
}

// At the cap, a new connection costs the one that has waited longest for a
// request: not the oldest one, nor one in the middle of a request.
TEST_F(HttpServerTest, AtTheConnectionCapTheLongestIdleConnectionsMakeRoom) {
    HttpServerOptions options;
    options.MaxConnections = 20;
    start(options);
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i) {
        int fd = connectTo(server->Port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
        ASSERT_TRUE(sendAll(fd, kHealthRequest));
        ASSERT_THAT(readResponse(fd), StartsWith("HTTP/1.1 200")) << "connection " << i;
    }
    // The first connection asks again, so it is no longer the longest idle.
    ASSERT_TRUE(sendAll(idle[0], kHealthRequest));
    // Reading this answer before going on fixes the order: the server has finished with connection
    // 0 before the first fresh one arrives.
    ASSERT_THAT(readResponse(idle[0]), StartsWith("HTTP/1.1 200"));

    std::vector<int> fresh;
    for (int i = 0; i < 5; ++i) {
        // All 20 places are taken, so each arrival pushes out the connection idle the longest: 1
        // for the first, 2 for the second, up to 5 for the last. The fresh ones were active more
        // recently and stay.
        int fd = connectTo(server->Port());
        ASSERT_GE(fd, 0);
        fresh.push_back(fd);
        ASSERT_TRUE(sendAll(fd, kHealthRequest));
        EXPECT_THAT(readResponse(fd, 2s), StartsWith("HTTP/1.1 200")) << "fresh " << i;
    }
    for (int i = 1; i <= 5; ++i) {
        EXPECT_TRUE(closedWithin(idle[i], 2s)) << "idle " << i;
    }
    // Connection 0 was saved by its second request, 6 is the first one past those pushed out, and
    // 19 is the youngest of the old ones.
    for (int i : {0, 6, 19}) {
        ASSERT_TRUE(sendAll(idle[i], kHealthRequest));
        EXPECT_THAT(readResponse(idle[i]), StartsWith("HTTP/1.1 200")) << "idle " << i;
    }
    // Polled, because the count may trail the sockets for a moment.
    EXPECT_TRUE(eventually([&] { return server->Stats().OpenConnections <= 20; }));
    for (int fd : idle) {
        ::close(fd);
    }
    for (int fd : fresh) {
        ::close(fd);
    }
}

// With every allowed connection in a request, the next client waits in the
// listen queue instead of costing a request its connection.
TEST_F(HttpServerTest, AtTheConnectionCapBusyConnectionsAreKept) {
    HttpServerOptions options;
    options.MaxConnections = 2;
    start(options);
    Reply first, second;
    std::thread a([&] { first = Client().Get(url("/slow")); });
    std::thread b([&] { second = Client().Get(url("/slow")); });
    // Both places must be held by running handlers before the third client arrives; otherwise it
    // could take one of them.
    ASSERT_TRUE(eventually([&] { return slowStarted == 2; }));

    int fd = connectTo(server->Port()); // the kernel completes it; the server does not take it
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, kHealthRequest));
    // The request waits unread in the kernel's buffer. The empty result shows that there is
    // neither an answer nor an error page.
    EXPECT_EQ(readResponse(fd, 500ms), "");
    // The two handlers finish and their clients go away with their connections. That frees a
    // place, and the waiting request is answered without being sent again.
    gate.Open();
    a.join();
    b.join();
    EXPECT_EQ(first.status, 200) << first.error;
    EXPECT_EQ(second.status, 200) << second.error;
    EXPECT_THAT(readResponse(fd, 5s), StartsWith("HTTP/1.1 200"));
    ::close(fd);
}

// The cap leaves a quarter of the open file limit, at least 64 descriptors,
// to the work requests start.
TEST_F(HttpServerTest, ConnectionCapFitsTheOpenFileLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Case {
        rlim_t openFiles;
        std::size_t configured, cap;
    };
    // The reserve is the larger of a quarter of the limit and 64. For 1000 files a quarter is 250,
    // which leaves 750. For 200 it would be 50, so 64 is kept and 136 remain. For 70 just 6 would
    // remain, which is raised to 16, but a configured 4 is below that and stands.
    const std::vector<Case> cases = {
        {4000, 1024, 1024}, // room enough
        {1000, 1024, 750},  // a quarter kept back
        {200, 1024, 136},   // 64 kept back
        {70, 1024, 16},     // never fewer than 16 unless configured so
        {70, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.openFiles);
        // A process may not set its soft limit above the hard one, so a row this machine does not
        // allow is left out.
        if (c.openFiles > saved.rlim_max) {
            continue;
        }
        rlimit lowered = saved;
        // Lowers the soft limit alone. The hard limit stays, so that the saved value can be put
        // back without special rights.
        lowered.rlim_cur = c.openFiles;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        HttpServerOptions options;
        options.MaxConnections = c.configured;
        options.Port = 0;
        HttpServer probe(options, router.AsHandler());
        // The cap is settled during Start. The old limit is restored right after it and before any
        // check, so a failing row does not leave the later tests with few descriptors.
        auto started = probe.Start();
        ::setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_TRUE(started) << started.error().message();
        EXPECT_EQ(probe.Stats().MaxConnections, c.cap);
        ASSERT_TRUE(probe.Shutdown(1s));
    }
}

TEST_F(HttpServerTest, BlockedHandlersDoNotDelayOtherRequests) {
    HttpServerOptions options;
    // With a single I/O thread, a handler running on that thread would block everything else, and
    // the second /slow request would not even start.
    options.IOThreads = 1;
    start(options);
    std::atomic<int> slowDone{0};
    std::vector<std::thread> slow;
    // Has its full size before the threads start, so each one writes to its own element and the
    // vector does not move.
    std::vector<Reply> slowReplies(4);
    for (int i = 0; i < 4; ++i) {
        slow.emplace_back([&, i] {
            slowReplies[i] = Client().Get(url("/slow"));
            ++slowDone;
        });
    }
    ASSERT_TRUE(eventually([&] { return slowStarted == 4; }))
        << "four blocked handlers must run side by side on one I/O thread";

    auto begin = Clock::now();
    Reply reply = Client().Get(url("/health"));
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_LT(since(begin), 2s);
    // None of the slow requests is done, so the quick answer came while all four handlers were
    // held.
    EXPECT_EQ(slowDone, 0);

    gate.Open();
    for (auto& t : slow) {
        t.join();
    }
    for (const auto& r : slowReplies) {
        EXPECT_EQ(r.status, 200) << r.error;
    }
}

TEST_F(HttpServerTest, InlineRequestsAnswerWhileEveryWorkerIsBusy) {
    HttpServerOptions options;
    options.MaxWorkers = 1;
    // The server asks this for a request to decide whether its handler runs on the I/O thread.
    // That suits handlers that do not wait, such as the health check; /slow has to go to a worker.
    options.Inline = [](const Request& r) { return r.Path == "/health"; };
    start(options);
    std::jthread slow([&] { Client().Get(url("/slow")); });
    ASSERT_TRUE(eventually([&] { return slowStarted == 1; }));

    // The one worker is held at the gate: the probe is answered on the I/O
    // thread, while another request for a worker waits in line.
    Reply probe = Client().Get(url("/health"));
    EXPECT_EQ(probe.status, 200) << probe.error;
    EXPECT_THAT(probe.body, HasSubstr(R"("status":"healthy")"));
    Reply second;
    std::jthread queued([&] { second = Client().Get(url("/slow")); });
    // The reverse use of eventually: within 300 ms the second request must not reach its handler,
    // because the single worker is taken.
    EXPECT_FALSE(eventually([&] { return slowStarted == 2; }, 300ms));
    gate.Open();
    slow.join();
    queued.join();
    // Once the gate opens the worker takes the waiting request, so it was put in line and not
    // dropped.
    EXPECT_EQ(slowStarted, 2);
    EXPECT_EQ(second.status, 200) << second.error;
}

// Each row sends one raw request over its own connection and checks the status line and, where
// marked, that the server closes. Refused requests end their connection, so the rows cannot share
// one.
TEST_F(HttpServerTest, LimitsOnHeadersAndBodies) {
    HttpServerOptions options;
    options.MaxBodyBytes = 1024;
    start(options);
    struct Case {
        std::string name, request, statusLine;
        bool closes;
        std::string body = {}; // the whole body, when checked
    };
    // The limit is 1 MiB, which is 1,048,576 bytes: the rows with 1,000,000 and 1,100,000 bytes
    // lie on either side of it.
    auto withHeader = [](std::size_t size) {
        return "GET /health HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string(size, 'a') +
               "\r\n\r\n";
    };
    auto withBody = [](std::size_t size) {
        return base::Sprintf("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: %d\r\n\r\n",
                             size) +
               std::string(size, 'b');
    };
    // The chunked row has no Content-Length to refuse in advance. Chunk sizes are hexadecimal, so
    // 400 is 1024 bytes, exactly the limit, and the one-byte chunk after it makes 1025. The limit
    // must therefore be applied while the body arrives.
    const std::vector<Case> cases = {
        {"headers_under_1MiB", withHeader(1'000'000), "HTTP/1.1 200 OK", false},
        {"headers_over_1MiB",
         withHeader(1'100'000),
         "HTTP/1.1 431 Request Header Fields Too Large",
         true},
        {"body_at_limit", withBody(1024), "HTTP/1.1 200 OK", false},
        {"body_over_limit",
         withBody(1025),
         "HTTP/1.1 413 Payload Too Large",
         true,
         R"({"code":1,"message":"request body too large: the limit is 1024 bytes","data":null})"},
        {"chunked_body_over_limit",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string("400\r\n") + std::string(1024, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large",
         true},
        {"malformed", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
        {"bad_escape_in_path",
         "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 400 Bad Request",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connectTo(server->Port());
        ASSERT_GE(fd, 0);
        // The result is left unchecked: a server that refuses early may close while the rest is
        // still being sent, and its answer is what counts.
        sendAll(fd, c.request); // the server may stop reading early
        std::string reply = readResponse(fd);
        EXPECT_THAT(reply, StartsWith(c.statusLine));
        if (!c.body.empty()) {
            EXPECT_THAT(reply, ::testing::EndsWith("\r\n\r\n" + c.body));
        }
        if (c.closes) {
            EXPECT_TRUE(closedWithin(fd, 2s));
        }
        ::close(fd);
    }
    // After all the refusals a new client must still be served.
    EXPECT_EQ(Client().Get(url("/health")).status, 200);
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimAnswer) {
    start();
    int fd = connectTo(server->Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd,
                        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
                        "Expect: 100-continue\r\n\r\n"));
    // The interim answer has no length, so the read returns at its blank line. The body is still
    // unsent here; a server that waited for it before answering would leave this read empty.
    EXPECT_THAT(readResponse(fd, 2s), StartsWith("HTTP/1.1 100 Continue"));
    ASSERT_TRUE(sendAll(fd, "hello"));
    std::string reply = readResponse(fd);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK"));
    // The handler runs once, with the body sent after the interim answer.
    EXPECT_THAT(reply, ::testing::EndsWith("POST hello"));
    ::close(fd);
}

// Covers two different time-outs: the read time-out for a request that does not complete, and the
// idle time-out for a connection between requests.
TEST_F(HttpServerTest, SlowClientsAreCutOffWithoutBlockingOthers) {
    HttpServerOptions options;
    options.ReadTimeout = 1s;
    options.IdleTimeout = 500ms;
    start(options);

    // Slowloris: one header byte per 100 ms, for at most 4 s.
    std::atomic<bool> cutOff{false};
    // Not atomic, because the main thread reads it after joining the thread that writes it.
    std::chrono::milliseconds cutAfter{0};
    std::thread slowloris([&] {
        int fd = connectTo(server->Port());
        if (fd < 0) {
            return;
        }
        auto begin = Clock::now();
        sendAll(fd, "GET /health HTTP/1.1\r\nHost: test\r\nX-Slow: ");
        while (since(begin) < 4s) {
            std::this_thread::sleep_for(100ms);
            char c;
            // Two signs that the server has closed: a send that fails, or a receive that returns
            // 0. With MSG_DONTWAIT a quiet connection gives -1 at once, which is not taken for a
            // close.
            if (!sendAll(fd, "a") || ::recv(fd, &c, 1, MSG_DONTWAIT) == 0) {
                cutOff = true;
                cutAfter = since(begin);
                break;
            }
        }
        ::close(fd);
    });

    // Gives the slow client time to be in the middle of its request when the ordinary one arrives.
    std::this_thread::sleep_for(300ms);
    auto begin = Clock::now();
    Reply reply = Client().Get(url("/health"));
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_LT(since(begin), 2s);
    slowloris.join();
    EXPECT_TRUE(cutOff) << "the read time-out must end a request that never completes";
    // The time-out is 1 s although a byte arrives every 100 ms, so it has to count from the start
    // of the request and not from the last byte. The bound leaves slack for a loaded machine but
    // lies below the 4 s after which the client stops by itself.
    EXPECT_LT(cutAfter, 3s);

    // A kept-alive connection that stays silent is closed after the idle time-out.
    int fd = connectTo(server->Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, kHealthRequest));
    ASSERT_THAT(readResponse(fd), StartsWith("HTTP/1.1 200"));
    EXPECT_TRUE(closedWithin(fd, 3s));
    ::close(fd);
}

// Breaks connections at four points: before any byte, within the headers, within the body and
// while the handler runs.
TEST_F(HttpServerTest, AbruptDisconnectsLeaveTheServerServing) {
    start();
    int fd = connectTo(server->Port());
    ASSERT_GE(fd, 0);
    ::close(fd);

    fd = connectTo(server->Port());
    ASSERT_TRUE(sendAll(fd, "GET /health HTTP/1.1\r\nHo"));
    resetConnection(fd);

    fd = connectTo(server->Port());
    // Promises 100 bytes and sends 4, then closes, so the body can never become complete.
    ASSERT_TRUE(sendAll(fd, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nhalf"));
    ::close(fd);

    // Gone while its handler runs: the answer has nowhere to go.
    fd = connectTo(server->Port());
    ASSERT_TRUE(sendAll(fd, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return slowStarted == 1; }));
    // Reset before the gate opens, so that the connection is already gone when the handler's
    // answer is ready.
    resetConnection(fd);
    gate.Open();

    EXPECT_TRUE(eventually([&] {
        auto stats = server->Stats();
        // Both counts matter: the first falls when the handler is done, the second when the
        // sockets are released.
        return stats.ActiveRequests == 0 && stats.OpenConnections == 0;
    })) << "every broken connection must be let go";
    EXPECT_EQ(Client().Get(url("/health")).status, 200);
}

TEST_F(HttpServerTest, GracefulShutdownClosesIdleConnectionsAndFinishesRequestsInFlight) {
    start();
    int idle = connectTo(server->Port());
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(sendAll(idle, kHealthRequest));
    ASSERT_THAT(readResponse(idle), StartsWith("HTTP/1.1 200"));

    Reply inFlight;
    std::thread request([&] { inFlight = Client().Get(url("/slow")); });
    ASSERT_TRUE(eventually([&] { return slowStarted == 1; }));

    std::atomic<bool> stopped{false};
    base::Status stopStatus;
    // Shutdown blocks until the request in flight is done, so it runs on a thread of its own while
    // the test watches from outside.
    std::thread stopper([&] {
        stopStatus = server->Shutdown(10s);
        stopped = true;
    });
    // Also serves as the signal that shutdown has begun, which the next two checks depend on. The
    // gate is still closed at this point.
    EXPECT_TRUE(closedWithin(idle, 2s)) << "idle connections are closed at once";
    ::close(idle);
    EXPECT_LT(connectTo(server->Port()), 0) << "no new connections once shutdown began";
    EXPECT_FALSE(stopped) << "shutdown waits for the request in flight";

    gate.Open();
    request.join();
    stopper.join();
    // The request started before the shutdown and still gets its full answer. The Connection:
    // close header checked below tells the client not to use the connection again.
    EXPECT_EQ(inFlight.status, 200) << inFlight.error;
    EXPECT_EQ(inFlight.body, R"({"code":0,"message":"success","data":null})");
    EXPECT_THAT(inFlight.headers, HasSubstr("Connection: close"));
    EXPECT_TRUE(stopStatus) << stopStatus.error().message();
}

TEST_F(HttpServerTest, ShutdownGivesUpOnRequestsPastTheDeadline) {
    start();
    Reply inFlight;
    std::thread request([&] { inFlight = Client().Get(url("/slow")); });
    ASSERT_TRUE(eventually([&] { return slowStarted == 1; }));

    auto begin = Clock::now();
    // The gate stays closed, so the request cannot finish within 300 ms.
    auto st = server->Shutdown(300ms);
    EXPECT_LT(since(begin), 3s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "context deadline exceeded");
    // Returns although the handler is still held: the server has closed the connection, which ends
    // the client's wait. The fixture's destructor opens the gate later.
    request.join();
    EXPECT_EQ(inFlight.status, 0) << "the connection was closed under the request";
}

TEST_F(HttpServerTest, StartReportsAddressesItCannotListenOn) {
    start();
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string error;
    };
    // The first row asks for the port the running server already holds. The second uses an address
    // from a range reserved for documentation, which no interface of the machine should have.
    const std::vector<Case> cases = {
        {"127.0.0.1",
         server->Port(),
         base::Sprintf("listen tcp 127.0.0.1:%d: bind: address already in use", server->Port())},
        {"192.0.2.1", 0, "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        HttpServerOptions options;
        options.Host = c.host;
        options.Port = c.port;
        HttpServer other(options, router.AsHandler());
        auto st = other.Start();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.error);
    }
    // The failed attempts, one of them on the same port, must leave the first server working.
    EXPECT_EQ(Client().Get(url("/health")).status, 200);
}

// A self-signed certificate for "localhost" made by the openssl tool.
bool makeCertificate(const std::filesystem::path& dir, std::string_view name) {
    // The -nodes option leaves the key without a passphrase, so nothing prompts. The alternative
    // name is set because clients look for the host name there. The files are called name-cert.pem
    // and name-key.pem inside dir.
    std::string command = base::Sprintf(
        "cd '%s' && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -days 1 -keyout %s-key.pem -out %s-cert.pem "
        ">/dev/null 2>&1",
        dir.string(),
        name,
        name);
    // Zero needs both the change of folder and openssl to succeed. Callers skip their test
    // otherwise, so a machine without the tool does not report a failure.
    return std::system(command.c_str()) == 0;
}

TEST_F(HttpServerTest, ServesTLSWithTheConfiguredCertificate) {
    dorvane::testing::TempDir dir;
    if (!makeCertificate(dir.path(), "server")) {
        GTEST_SKIP() << "openssl could not make a certificate";
    }
    HttpServerOptions options;
    options.TLS = true;
    options.CertFile = (dir / "server-cert.pem").string();
    options.KeyFile = (dir / "server-key.pem").string();
    start(options);

    Client client;
    // A self-signed certificate is its own issuer, so the client can be given the same file as the
    // authority to trust.
    client.UseTLS(options.CertFile, server->Port());
    auto httpsURL = base::Sprintf("https://localhost:%d/health", server->Port());
    for (int i = 0; i < 2; ++i) {
        Reply reply = client.Get(httpsURL);
        ASSERT_EQ(reply.status, 200) << reply.error;
        EXPECT_THAT(reply.body, HasSubstr(R"("status":"healthy")"));
    }
    // Two HTTPS requests used one connection, so keep-alive works over TLS as well.
    EXPECT_EQ(server->Stats().AcceptedConnections, 1U);

    // Plain HTTP on the TLS port gets no answer, and does no harm.
    int fd = connectTo(server->Port());
    ASSERT_GE(fd, 0);
    // The bytes are no TLS handshake, so the server can just close. The send result does not
    // matter.
    sendAll(fd, kHealthRequest);
    EXPECT_TRUE(closedWithin(fd, 3s));
    ::close(fd);
    EXPECT_EQ(client.Get(httpsURL).status, 200);
}

TEST_F(HttpServerTest, StartRefusesUnusableCertificates) {
    dorvane::testing::TempDir dir;
    if (!makeCertificate(dir.path(), "a") || !makeCertificate(dir.path(), "b")) {
        GTEST_SKIP() << "openssl could not make a certificate";
    }
    auto path = [&](std::string_view name) { return (dir / name).string(); };
    dir.Write("garbage.pem", "not a certificate\n");
    struct Case {
        std::string name, cert, key, error;
    };
    // The first two rows fail on opening a file and give the full text. The others end in a colon
    // where the TLS library's own wording follows, which the test leaves open. The last row pairs
    // a valid key with a certificate it does not belong to, so reading the files is not enough:
    // the two must be compared.
    const std::vector<Case> cases = {
        {"missing_cert",
         path("none.pem"),
         path("a-key.pem"),
         "failed to load TLS certificate: open " + path("none.pem") +
             ": no such file or directory"},
        {"missing_key",
         path("a-cert.pem"),
         path("none.pem"),
         "failed to load TLS key: open " + path("none.pem") + ": no such file or directory"},
        {"garbage_cert",
         path("garbage.pem"),
         path("a-key.pem"),
         "failed to load TLS certificate " + path("garbage.pem") + ": "},
        {"garbage_key",
         path("a-cert.pem"),
         path("garbage.pem"),
         "failed to load TLS key " + path("garbage.pem") + ": "},
        {"key_of_another_cert",
         path("a-cert.pem"),
         path("b-key.pem"),
         "failed to load TLS key " + path("b-key.pem") + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServerOptions options;
        options.Port = 0;
        options.TLS = true;
        options.CertFile = c.cert;
        options.KeyFile = c.key;
        HttpServer tls(options, router.AsHandler());
        // Each of these must fail at start, not at the first client's handshake.
        auto st = tls.Start();
        ASSERT_FALSE(st);
        EXPECT_THAT(st.error().message(), StartsWith(c.error));
    }
}

} // namespace
} // namespace dorvane::http

namespace dorvane::http {
namespace {

TEST_F(HttpServerTest, StreamedAnswersGoOutAsTheyAreSentAndEndWithTheProducer) {
    Streams streams;
    router.Handle("GET", "/stream", "stream", [&](Request&) { return streams.Answer(); });
    start();
    int fd = connectTo(server->Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto sink = streams.Next();
    ASSERT_NE(sink, nullptr);
    // The head of the answer goes out together with or before this first piece, so the client sees
    // data while the producer is still at work.
    ASSERT_TRUE(sink->Send("first\n"));
    const std::string head = readUntil(fd, "first\n\r\n");
    EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(head, HasSubstr("Content-Type: text/event-stream\r\n"));
    EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked\r\n"));
    EXPECT_THAT(head, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
    // The piece is "first" and a newline, 6 bytes, so the chunk is the size 6, the data and a line
    // end.
    EXPECT_THAT(head, ::testing::EndsWith("\r\n\r\n6\r\nfirst\n\r\n"));
    EXPECT_EQ(server->Stats().ActiveRequests, 0U) << "a stream is no request in flight";

    ASSERT_TRUE(sink->Send("second\n"));
    sink->Close();
    // Closing the sink ends the answer: the 7-byte piece already queued still goes out, followed
    // by the zero chunk and the end of the connection.
    EXPECT_EQ(readUntil(fd, ""), "7\r\nsecond\n\r\n0\r\n\r\n");
    // After Close a sink takes nothing more and says so by its result.
    EXPECT_FALSE(sink->Send("late"));
    ::close(fd);

    // HTTP/1.0 has no chunks: the body ends with the connection.
    fd = connectTo(server->Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /stream HTTP/1.0\r\n\r\n"));
    sink = streams.Next();
    ASSERT_NE(sink, nullptr);
    ASSERT_TRUE(sink->Send("only"));
    sink->Close();
    const std::string old = readUntil(fd, "");
    EXPECT_THAT(old, Not(HasSubstr("Transfer-Encoding")));
    // The data stands right after the blank line, without a size in front of it, and the closed
    // connection marks its end.
    EXPECT_THAT(old, ::testing::EndsWith("\r\n\r\nonly"));
    ::close(fd);
}

// The body of a chunked answer, its chunks joined.
std::string dechunk(std::string_view answer) {
    // For "6\r\nfirst\n\r\n0\r\n\r\n" after the headers, the size 6 is read, six bytes are copied
    // and the position moves past the data and its line end to the 0, which stops the loop.
    std::string body;
    std::size_t at = answer.find("\r\n\r\n");
    if (at == std::string_view::npos) {
        return body;
    }
    at += 4;
    while (at < answer.size()) {
        const std::size_t eol = answer.find("\r\n", at);
        std::size_t size = 0;
        // Stops at the final zero chunk, and also at a size that is cut off or not hexadecimal, so
        // a broken answer gives a shorter body and fails the comparison.
        if (eol == std::string_view::npos ||
            std::from_chars(answer.data() + at, answer.data() + eol, size, 16).ec != std::errc{} ||
            size == 0) {
            break;
        }
        body += answer.substr(eol + 2, size);
        at = eol + 2 + size + 2;
    }
    return body;
}

TEST_F(HttpServerTest, SharedPiecesGoOutToEveryStreamInOrderAndCountAgainstTheBacklog) {
    Streams streams;
    router.Handle("GET", "/stream", "stream", [&](Request&) { return streams.Answer(); });
    HttpServerOptions options;
    options.StreamMaxBacklog = 64 * 1024;
    start(options);
    std::vector<int> fds;
    std::vector<std::shared_ptr<StreamSink>> sinks;
    for (int i = 0; i < 2; ++i) {
        fds.push_back(connectTo(server->Port()));
        ASSERT_GE(fds.back(), 0);
        ASSERT_TRUE(sendAll(fds.back(), "GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
        // Waiting for each sink before opening the next connection ties sinks[i] to fds[i].
        sinks.push_back(streams.Next());
        ASSERT_NE(sinks.back(), nullptr);
    }
    // One piece for both streams, between pieces of each its own; the
    // session writes whatever has piled up at once.
    std::string want;
    for (int i = 0; i < 50; ++i) {
        // One string, owned jointly by both streams and constant, so neither needs a copy of its
        // own.
        auto piece = std::make_shared<const std::string>("event " + std::to_string(i) + "\n");
        want += *piece + "own\n";
        for (const auto& sink : sinks) {
            ASSERT_TRUE(sink->SendShared(piece));
            ASSERT_TRUE(sink->Send("own\n"));
        }
    }
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        sinks[i]->Close();
        const std::string answer = readUntil(fds[i], "");
        EXPECT_THAT(answer, ::testing::EndsWith("\r\n0\r\n\r\n"));
        // Compared after joining the chunks, because where one ends depends on how many pieces had
        // piled up when the server wrote.
        EXPECT_EQ(dechunk(answer), want);
        ::close(fds[i]);
    }

    // A shared piece larger than the backlog bound drops the stream too.
    const int fd = connectTo(server->Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto sink = streams.Next();
    ASSERT_NE(sink, nullptr);
    // One byte more than the bound, so it is refused even though nothing else is waiting. The
    // refusal also ends the stream, as the next two checks show.
    EXPECT_FALSE(sink->SendShared(std::make_shared<const std::string>(64 * 1024 + 1, 'x')));
    EXPECT_TRUE(sink->Closed());
    EXPECT_TRUE(eventually([&] { return server->Stats().OpenConnections == 0; }));
    ::close(fd);
}

TEST_F(HttpServerTest, AStreamClientThatNeverReadsIsDroppedAndOneThatReadsIsNot) {
    Streams streams;
    router.Handle("GET", "/stream", "stream", [&](Request&) { return streams.Answer(); });
    HttpServerOptions options;
    options.StreamMaxBacklog = 64 * 1024;
    start(options);
    const std::string piece(16 * 1024, 'x');
    // Paced, as a live source is. With `waitForRoom` the producer also holds
    // a piece back while half the bound is unsent, as the task stream hub
    // does for a reader that fell behind, so that a client that reads is
    // never dropped because a loaded machine scheduled it late.
    auto produce = [&](const std::shared_ptr<StreamSink>& sink, int pieces, bool waitForRoom) {
        // Returns how many pieces were accepted. After a refusal it leaves the sink alone, so the
        // test can see that the server closed it; otherwise it ends the stream itself.
        for (int i = 0; i < pieces; ++i) {
            if (waitForRoom) {
                // Half the bound is 32 KiB, or two pieces. The wait lasts at most 5 s and its
                // outcome is ignored: if no room appears, the result of Send decides.
                eventually([&] { return sink->Backlog() <= options.StreamMaxBacklog / 2; });
            }
            if (!sink->Send(piece)) {
                return i;
            }
            std::this_thread::sleep_for(1ms);
        }
        sink->Close();
        return pieces;
    };

    int fd = connectTo(server->Port());
    ASSERT_GE(fd, 0);
    // A small receive buffer lets the connection fill soon, so the data piles up at the server
    // instead of in the kernel.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(sendAll(fd, "GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto stalled = streams.Next();
    ASSERT_NE(stalled, nullptr);
    const int sent = produce(stalled, 4096, false); // 64 MiB at most
    // Being stopped early is the point: the backlog passed 64 KiB, and the producer learned of it
    // from Send.
    EXPECT_LT(sent, 4096) << "the producer is told to stop";
    EXPECT_TRUE(stalled->Closed());
    EXPECT_TRUE(eventually([&] { return server->Stats().OpenConnections == 0; }))
        << "the server lets the connection go";
    ::close(fd);

    Reply reading;
    std::thread client([&] { reading = Client().Get(url("/stream")); });
    auto live = streams.Next();
    ASSERT_NE(live, nullptr);
    // 200 pieces are 3,200 KiB, fifty times the backlog bound, so they can only pass if the client
    // keeps draining them.
    EXPECT_EQ(produce(live, 200, true), 200);
    client.join();
    EXPECT_EQ(reading.status, 200) << reading.error;
    // libcurl has already removed the chunk framing, so the size is that of the pieces alone.
    EXPECT_EQ(reading.body.size(), 200 * piece.size());
    EXPECT_TRUE(eventually([&] { return server->Stats().OpenConnections == 0; }));
}

TEST_F(HttpServerTest, StreamsKeepAliveAndShutdownEndsThemAtOnce) {
    Streams streams;
    router.Handle(
        "GET", "/stream", "stream", [&](Request&) { return streams.Answer(": keep-alive\n\n"); });
    HttpServerOptions options;
    // The server-wide setting gives the interval, and the text comes from the answer itself. The
    // producer sends nothing in this test, so whatever arrives is the keep-alive.
    options.StreamKeepAlive = 50ms;
    start(options);
    int fd = connectTo(server->Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto sink = streams.Next();
    ASSERT_NE(sink, nullptr);
    // The text is 14 bytes with its two newlines, which is e in hexadecimal: it is sent as an
    // ordinary chunk, in step with the framing of the stream.
    EXPECT_THAT(readUntil(fd, ": keep-alive\n\n", 2s), HasSubstr("e\r\n: keep-alive\n\n\r\n"));

    const auto begin = Clock::now();
    // The producer has not closed its sink, so waiting for it would use up the 10 s. Success well
    // before that shows that the server ended the stream by itself.
    auto st = server->Shutdown(10s);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_LT(since(begin), 3s) << "shutdown does not wait for streams";
    EXPECT_TRUE(sink->Closed()) << "the producer is told";
    EXPECT_FALSE(sink->Send("after"));
    EXPECT_TRUE(closedWithin(fd, 2s));
    ::close(fd);
}

} // namespace
} // namespace dorvane::http
