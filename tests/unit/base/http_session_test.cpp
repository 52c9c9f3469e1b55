#include "base/http_session.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

namespace dorvane::base {
namespace {

// A keep-alive HTTP/1.1 server on 127.0.0.1 that answers each request with
// the next scripted answer and records the connections and request lines it
// saw. Enough of HTTP for requests with a Content-Length body.
class KeepAliveServer {
public:
    explicit KeepAliveServer(std::vector<std::string> scriptedAnswers)
        : answers(std::move(scriptedAnswers)) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener, 8) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        port = ntohs(addr.sin_port);
        worker = std::jthread([this] { serve(); });
    }
    ~KeepAliveServer() {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
    }

    std::string URL(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    int Connections() const { return connections.load(); }
    std::vector<std::string> Requests() const {
        std::lock_guard lock(mu);
        return requests;
    }

private:
    void serve() {
        for (;;) {
            const int conn = ::accept(listener, nullptr, nullptr);
            if (conn < 0) {
                return;
            }
            ++connections;
            std::string buffer;
            char chunk[4096];
            while (next < answers.size()) {
                const auto end = buffer.find("\r\n\r\n");
                if (end == std::string::npos) {
                    const ssize_t n = ::read(conn, chunk, sizeof(chunk));
                    if (n <= 0) {
                        break;
                    }
                    buffer.append(chunk, static_cast<std::size_t>(n));
                    continue;
                }
                const std::string head = buffer.substr(0, end);
                std::size_t length = 0;
                if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
                    length = std::stoul(head.substr(at + 16));
                }
                while (buffer.size() < end + 4 + length) {
                    const ssize_t n = ::read(conn, chunk, sizeof(chunk));
                    if (n <= 0) {
                        break;
                    }
                    buffer.append(chunk, static_cast<std::size_t>(n));
                }
                {
                    std::lock_guard lock(mu);
                    requests.push_back(head.substr(0, head.find("\r\n")) +
                                       " body=" + buffer.substr(end + 4, length));
                }
                buffer.erase(0, end + 4 + length);
                const std::string& answer = answers[next++];
                if (::write(conn, answer.data(), answer.size()) < 0) {
                    break;
                }
            }
            ::close(conn);
        }
    }

    std::vector<std::string> answers;
    std::size_t next = 0;
    int listener = -1;
    int port = 0;
    std::atomic<int> connections{0};
    mutable std::mutex mu;
    std::vector<std::string> requests;
    std::jthread worker;
};

HttpRequest request(std::string method, std::string url, std::string body = "") {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
}

std::string answer(std::string statusLine, std::string body) {
    return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

TEST(HttpSession, ReusesOneConnectionAndForgetsThePreviousRequestsOptions) {
    KeepAliveServer server({answer("200 OK", "first"),
                            answer("404 Not Found", "nope"),
                            answer("418", ""),
                            answer("200 OK", "last")});
    HttpSession session;

    auto first = session.Do(request("POST", server.URL("/a"), "{\"k\":1}"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->statusText, "200 OK");
    EXPECT_EQ(first->body, "first");

    auto second = session.Do(request("DELETE", server.URL("/b")));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->status, 404);
    EXPECT_EQ(second->statusText, "404 Not Found");

    // A status line without a reason phrase gets none invented for unknown codes.
    auto third = session.Do(request("GET", server.URL("/c")));
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(third->statusText, "418");

    auto fourth = session.Do(request("PUT", server.URL("/d"), "x"));
    ASSERT_TRUE(fourth) << fourth.error().message();
    EXPECT_EQ(fourth->body, "last");

    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(server.Requests(),
              (std::vector<std::string>{"POST /a HTTP/1.1 body={\"k\":1}",
                                        "DELETE /b HTTP/1.1 body=",
                                        "GET /c HTTP/1.1 body=",
                                        "PUT /d HTTP/1.1 body=x"}));
}

TEST(HttpSession, ReportsARefusedConnectionWithMethodAndURL) {
    HttpSession session;
    auto result = session.Do(request("GET", "http://127.0.0.1:1/x"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("Get \"http://127.0.0.1:1/x\": "))
        << result.error().message();
}

constexpr std::string_view kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBdTCCARugAwIBAgIUCQbSmm2xEsCFzemQYAFsPEzhF9AwCgYIKoZIzj0EAwIw
DzENMAsGA1UEAwwEdGVzdDAgFw0yNjEyMTQwNjAzNDBaGA8yMTI2MTEyMDA2MDM0
MFowDzENMAsGA1UEAwwEdGVzdDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABMrG
I6g+Lq8YLJt+zNSKFyjp3y6hUStoCFueUKOUgszafTj1m5bcvE/7G0mImhpK+HX2
yJfav3sCeCNYRCS0BHujUzBRMB0GA1UdDgQWBBRNoohLov+f+ImsgVmukgjlxrI8
mjAfBgNVHSMEGDAWgBRNoohLov+f+ImsgVmukgjlxrI8mjAPBgNVHRMBAf8EBTAD
AQH/MAoGCCqGSM49BAMCA0gAMEUCIQD5zM6XvhK+lVtuvcpIGIhWbWO78mqaA4xk
j+Pog73EAQIgHkXF2w+BgwQ3qSSYgAVZTFxzlQsZB6oscQd1yX3/qjw=
-----END CERTIFICATE-----
)";

TEST(ParsePEMCertificates, CountsOnlyCertificateBlocksThatDecode) {
    const std::string cert(kCertificate);
    const std::string notDER = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
    const std::string key = "-----BEGIN PUBLIC KEY-----\naGVsbG8=\n-----END PUBLIC KEY-----\n";
    struct Case {
        std::string name;
        std::string text;
        std::size_t count;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"plain text", "no certificates here\n", 0},
        {"one", cert, 1},
        {"two with text around", "bundle\n" + cert + "between\n" + cert + "after", 2},
        {"other block types skipped", key + cert, 1},
        {"undecodable block", notDER, 0},
    };
    for (const auto& c : cases) {
        const PEMCertificates found = ParsePEMCertificates(c.text);
        EXPECT_EQ(found.count, c.count) << c.name;
        if (c.count > 0) {
            EXPECT_EQ(ParsePEMCertificates(found.pem).count, c.count) << c.name;
        } else {
            EXPECT_TRUE(found.pem.empty()) << c.name;
        }
    }
}

} // namespace
} // namespace dorvane::base
