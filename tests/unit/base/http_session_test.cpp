/*
 * Exercises HttpSession against a scripted server, and ParsePEMCertificates on plain text. Tests
 * that need an answer give the server a callback returning raw HTTP text, send a request built by
 * request(), then check the result and, for connection reuse, what the server recorded. The body
 * tests cover the limits and the sink, which decide whether a body is kept, cut, refused or
 * streamed. Success and error statuses take different paths there, so both are tried.
 */
#include "base/http_session.hpp"
#include "support/scripted_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace dorvane::base {
namespace {

using dorvane::testing::ScriptedHttpServer;
using dorvane::testing::ScriptedRequest;

// Sets only these three fields; limits and sink keep their defaults until a test changes them on
// the returned object.
HttpRequest request(std::string method, std::string url, std::string body = "") {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
}

TEST(HttpSession, ReusesOneConnectionAndForgetsThePreviousRequestsOptions) {
    // Served in this order, one per request. A fifth request would make at() throw instead of
    // reading past the end.
    const std::vector<std::string> answers = {ScriptedHttpServer::Answer("200 OK", "first"),
                                              ScriptedHttpServer::Answer("404 Not Found", "nope"),
                                              ScriptedHttpServer::Answer("418", ""),
                                              ScriptedHttpServer::Answer("200 OK", "last")};
    // Atomic so the callback can advance it from whatever thread the server runs it on. It and
    // answers are declared before the server, which holds references to them through the callback
    // and is destroyed first.
    std::atomic<std::size_t> next{0};
    ScriptedHttpServer server([&](const ScriptedRequest&) { return answers.at(next++); });
    HttpSession session;

    auto first = session.Do(request("POST", server.URL() + "/a", "{\"k\":1}"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->status, 200);
    // statusText holds the code together with the reason phrase, not the phrase alone.
    EXPECT_EQ(first->statusText, "200 OK");
    EXPECT_EQ(first->body, "first");

    // Follows a POST with a body, so a body or method left over from that request would show up
    // here. The 404 still counts as an answer: the Result is successful and the status is for the
    // caller to judge.
    auto second = session.Do(request("DELETE", server.URL() + "/b"));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->status, 404);
    EXPECT_EQ(second->statusText, "404 Not Found");

    // A status line without a reason phrase gets none invented for unknown codes.
    auto third = session.Do(request("GET", server.URL() + "/c"));
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(third->statusText, "418");

    auto fourth = session.Do(request("PUT", server.URL() + "/d", "x"));
    ASSERT_TRUE(fourth) << fourth.error().message();
    EXPECT_EQ(fourth->body, "last");

    // One connection for four requests shows that the session keeps it open, also across error
    // statuses and an empty body.
    EXPECT_EQ(server.Connections(), 1);
    // Each request is flattened into one string, so a mismatch prints as readable lines.
    std::vector<std::string> seen;
    for (const auto& r : server.Requests()) {
        seen.push_back(r.method + " " + r.target + " body=" + r.body);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{
                  "POST /a body={\"k\":1}", "DELETE /b body=", "GET /c body=", "PUT /d body=x"}));
}

TEST(HttpSession, ReportsARefusedConnectionWithMethodAndURL) {
    HttpSession session;
    // Relies on nothing listening on port 1 of the loopback address.
    auto result = session.Do(request("GET", "http://127.0.0.1:1/x"));
    ASSERT_FALSE(result);
    // Only the start is compared, since the reason that follows can differ between systems. The
    // method is written "Get" here although the request says GET.
    EXPECT_TRUE(result.error().message().starts_with("Get \"http://127.0.0.1:1/x\": "))
        << result.error().message();
}

// A 200 answer whose body comes in chunks, so its length is known only by
// reading it.
std::string chunked(const std::vector<std::string>& pieces) {
    std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const auto& piece : pieces) {
        char size[32];
        // Chunk sizes are hexadecimal: a piece of 60 bytes is announced as 3c.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        answer += size + piece + "\r\n";
    }
    // A chunk of size zero ends the body, so pieces must not be empty: an empty one would write
    // the same mark and cut off those after it.
    return answer + "0\r\n\r\n";
}

struct BoundCase {
    std::string name;
    std::string answer;
    // Applies to success answers; 0 means no limit.
    std::size_t maxBody;
    // Applies to error answers, where it cuts the body instead of failing the request.
    std::size_t maxErrorBody;
    bool tooLarge;    // fails with HttpBodyTooLarge
    std::string body; // otherwise: the body kept
    bool truncated;   // and whether it is marked cut
};

class BodyLimits : public ::testing::TestWithParam<BoundCase> {};

// Each row ends in one of three ways: refused with HttpBodyTooLarge, kept whole, or kept up to the
// limit and marked as truncated.
TEST_P(BodyLimits, HoldOnlyWhatTheLimitsAllow) {
    const auto& c = GetParam();
    ScriptedHttpServer server([&](const ScriptedRequest&) { return c.answer; });
    auto r = request("GET", server.URL() + "/x");
    r.maxBodyBytes = c.maxBody;
    r.maxErrorBodyBytes = c.maxErrorBody;
    // The session is a temporary and gone after this statement, so the result must not depend on
    // it.
    auto result = HttpSession().Do(r);
    if (c.tooLarge) {
        ASSERT_FALSE(result);
        // As returns a pointer, null when the error carries no such type, so this tells the size
        // refusal from a transport failure.
        ASSERT_NE(result.error().As<HttpBodyTooLarge>(), nullptr) << result.error().message();
        EXPECT_EQ(result.error().message(),
                  "response body exceeds " + std::to_string(c.maxBody) + " bytes");
        return;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(result->bodyTruncated, c.truncated);
}

// With a limit of 100, a body of 101 bytes is refused, two chunks of 60 pass the limit in the
// second chunk (120), and two of 50 land exactly on it and are kept. The error row sends 400 bytes
// with limits 10 and 50 and keeps 50, which shows that only the second limit was used.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    BodyLimits,
    ::testing::Values(BoundCase{"declared_length_over_limit",
                                ScriptedHttpServer::Answer("200 OK", std::string(101, 'a')),
                                100,
                                0,
                                true,
                                "",
                                false},
                      BoundCase{"chunks_passing_the_limit",
                                chunked({std::string(60, 'a'), std::string(60, 'b')}),
                                100,
                                0,
                                true,
                                "",
                                false},
                      BoundCase{"exactly_the_limit",
                                chunked({std::string(50, 'a'), std::string(50, 'b')}),
                                100,
                                0,
                                false,
                                std::string(50, 'a') + std::string(50, 'b'),
                                false},
                      BoundCase{"no_limit",
                                ScriptedHttpServer::Answer("200 OK", std::string(5000, 'a')),
                                0,
                                0,
                                false,
                                std::string(5000, 'a'),
                                false},
                      // Error answers are cut, not refused, and the success limit does not apply.
                      BoundCase{"error_body_cut",
                                ScriptedHttpServer::Answer("500 Internal Server Error",
                                                           std::string(400, 'e')),
                                10,
                                50,
                                false,
                                std::string(50, 'e'),
                                true},
                      BoundCase{"error_body_within_limit",
                                ScriptedHttpServer::Answer("404 Not Found", "nope"),
                                10,
                                50,
                                false,
                                "nope",
                                false}),
    [](const auto& p) { return p.param.name; });

TEST(HttpSession, StreamsSuccessBodiesToTheSinkAndStopsOnItsError) {
    const std::vector<std::string> answers = {
        chunked({"one ", "two ", "three"}),
        ScriptedHttpServer::Answer("404 Not Found", "missing"),
        chunked({"one ", "two ", "three"}),
    };
    std::atomic<std::size_t> next{0};
    ScriptedHttpServer server([&](const ScriptedRequest&) { return answers.at(next++); });
    std::string streamed;
    auto r = request("GET", server.URL() + "/x");
    // The returned Status steers the transfer: an empty one asks for more, an Error ends it and
    // becomes the result of Do.
    r.bodySink = [&](std::string_view piece) -> Status {
        streamed += piece;
        return {};
    };

    auto ok = HttpSession().Do(r);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(streamed, "one two three");
    // The pieces went to the sink, so the answer itself keeps no copy.
    EXPECT_EQ(ok->body, "");

    // An error answer's body is kept in the answer, not streamed.
    streamed.clear();
    auto missing = HttpSession().Do(r);
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "missing");
    EXPECT_EQ(streamed, "");

    r.bodySink = [](std::string_view) -> Status { return Error("disk full"); };
    // The sink's error must come through unchanged, without the method and URL put in front as for
    // a refused connection.
    auto refused = HttpSession().Do(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "disk full");
}

// Test data for the PEM parser. The text starts right at the BEGIN line and ends with a newline,
// so copies can be joined with other text and each marker still begins its own line.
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
    // Has the right labels, but its content is not a certificate, so it must not be counted.
    const std::string notDER = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
    // Has a different label, so the parser must pass over it and still find a certificate that
    // follows.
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
            // The returned text must parse to the same count again, so it can stand in for the
            // input it was taken from.
            EXPECT_EQ(ParsePEMCertificates(found.pem).count, c.count) << c.name;
        } else {
            // With nothing counted the returned text must be empty, even if the input held a
            // labelled block.
            EXPECT_TRUE(found.pem.empty()) << c.name;
        }
    }
}

} // namespace
} // namespace dorvane::base
