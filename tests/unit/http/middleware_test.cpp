/*
 * Drives the HTTP routing and middleware chain in memory, with no socket: a request is built by
 * hand, passed to a router's Serve, and judged by its response and by the text that was logged.
 * Most tests let SetupFrame install the chain, while the recovery test stacks middleware itself to
 * control the order. Application log lines and access lines land in separate recorders, so a test
 * has to read the right one. In the fixture, build must run before serve, because it installs the
 * middleware and the routes.
 */
#include "http/frame.hpp"
#include "http/middleware.hpp"
#include "http/response.hpp"
#include "support/captured_log.hpp"
#include "support/log_recorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace dorvane::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The length of 32 matters to the tests: the prefix case takes the first 31 bytes, so it is
// exactly one short.
constexpr std::string_view kKey = "Str0ng-Key-Of-Thirty-Two-Bytes!!";
// A refusal travels as status 200 with code 1 in the body, so tests must compare the body to tell
// it from a success.
constexpr std::string_view kAuthFailure =
    R"({"code":1,"message":"invalid or missing API key","data":null})";
constexpr std::string_view kEmptySuccess = R"({"code":0,"message":"success","data":null})";

// An empty key adds no header at all, so "" in a case table means the header is absent, not
// present with an empty value. The loopback address is what the access line shows when no proxy
// header names a client.
Request makeRequest(std::string method, std::string_view target, std::string_view key = {}) {
    Request request;
    request.Method = std::move(method);
    request.RemoteIP = "127.0.0.1";
    EXPECT_TRUE(ParseTarget(target, request));
    if (!key.empty()) {
        request.Header.Add("X-API-Key", std::string(key));
    }
    return request;
}

// The frame as the server sets it up, with one API route that works and one
// that raises.
class Frame : public ::testing::Test {
protected:
    // Call this once per test, before serving. Routes go on the group that SetupFrame returns,
    // which is why "/tasks" here is requested as "/api/v1/tasks".
    void build(bool authEnabled, std::string key = std::string(kKey)) {
        FrameOptions options;
        options.AuthEnabled = authEnabled;
        options.APIKey = std::move(key);
        options.Output = output;
        options.ReleaseMode = true;
        auto api = SetupFrame(router, options);
        api.Handle("GET", "/tasks", "handleListTasks", [](Request&) { return apiSuccess(); });
        // The explicit return type is needed because a body that only throws would otherwise be
        // deduced to return void.
        api.Handle("GET", "/boom", "boom", [](Request&) -> Response {
            throw std::runtime_error("index <3> out of range");
        });
    }

    Response serve(std::string method, std::string_view target, std::string_view key = {}) {
        auto request = makeRequest(std::move(method), target, key);
        return router.Serve(request);
    }

    dorvane::testing::CapturedLog log;
    // Receives the access lines, while authentication failures and exceptions from handlers are
    // read from log.
    std::shared_ptr<dorvane::testing::LogRecorder> output =
        std::make_shared<dorvane::testing::LogRecorder>();
    Router router;
};

TEST_F(Frame, AuthenticationGuardsTheAPIButNotTheProbes) {
    build(true);
    std::string oneOff(kKey);
    // Swaps the final '!' for '?', keeping the length at 32 so that just the content differs.
    oneOff.back() = '?';
    struct Case {
        std::string name, target, key;
        int status;
        std::string body; // empty: only code 0 is checked
    };
    // An unknown path without a key gets the authentication failure and turns into a 404 once the
    // key is right, so the key check comes before the not-found answer. "/healthz" shows that the
    // exemption for "/health" is not a prefix match.
    const std::vector<Case> cases = {
        {"health_without_key", "/health", "", 200, ""},
        {"ready_without_key", "/ready", "", 200, ""},
        {"live_with_wrong_key", "/live", "nope", 200, ""},
        {"api_without_key", "/api/v1/tasks", "", 200, std::string(kAuthFailure)},
        {"api_with_key_one_char_off", "/api/v1/tasks", oneOff, 200, std::string(kAuthFailure)},
        {"api_with_key_prefix",
         "/api/v1/tasks",
         std::string(kKey.substr(0, 31)),
         200,
         std::string(kAuthFailure)},
        {"api_with_key", "/api/v1/tasks", std::string(kKey), 200, std::string(kEmptySuccess)},
        {"unknown_without_key", "/api/v1/nothing", "", 200, std::string(kAuthFailure)},
        {"unknown_with_key", "/api/v1/nothing", std::string(kKey), 404, "404 page not found"},
        {"probe_lookalike_without_key", "/healthz", "", 200, std::string(kAuthFailure)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response response = serve("GET", c.target, c.key);
        EXPECT_EQ(response.Status, c.status);
        if (c.body.empty()) {
            // Probe bodies go on after the message with data that this test does not pin, so the
            // start is all that is compared.
            EXPECT_THAT(response.Body, ::testing::StartsWith(R"({"code":0,"message":"success")"));
        } else {
            EXPECT_EQ(response.Body, c.body);
        }
    }
}

TEST_F(Frame, HeaderNameMatchesWithoutCase) {
    build(true);
    // No key is passed here, leaving the oddly cased header below as the sole source of the key.
    Request request = makeRequest("GET", "/api/v1/tasks");
    request.Header.Add("x-api-KEY", std::string(kKey));
    EXPECT_EQ(router.Serve(request).Body, kEmptySuccess);
}

TEST_F(Frame, FailedAuthenticationIsLoggedWithPathMethodAndClientAddress) {
    build(true);
    Request request = makeRequest("DELETE", "/api/v1/tasks/abc", "wrong");
    // The first address in the list must be the one logged, ahead of both the second entry and the
    // request's own 127.0.0.1.
    request.Header.Add("X-Forwarded-For", "203.0.113.7, 10.0.0.1");
    EXPECT_EQ(router.Serve(request).Body, kAuthFailure);

    auto text = log.Text();
    EXPECT_THAT(text, HasSubstr("[WARN]"));
    EXPECT_THAT(text, HasSubstr("Authentication failed: invalid or missing API key"));
    EXPECT_THAT(text, HasSubstr("path=/api/v1/tasks/abc"));
    EXPECT_THAT(text, HasSubstr("method=DELETE"));
    EXPECT_THAT(text, HasSubstr("ip=203.0.113.7"));
    // The rejected key must not reach the log. The check is a plain substring search, so a log
    // message containing the word "wrong" for another reason would fail it too.
    EXPECT_THAT(text, Not(HasSubstr("wrong")));
}

TEST_F(Frame, WithoutAuthenticationNoKeyIsNeeded) {
    // Covers both ways to run without a key check: switched off with a key set, and switched on
    // with an empty key.
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        // Each pass needs its own router, since setting up the same one twice would register the
        // routes twice.
        Router fresh;
        FrameOptions options;
        options.AuthEnabled = enabled;
        options.APIKey = enabled ? "" : std::string(kKey); // on with an empty key: not installed
        options.ReleaseMode = true;
        options.Output = output;
        SetupFrame(fresh, options).Handle("GET", "/tasks", "t", [](Request&) {
            return apiSuccess();
        });
        auto request = makeRequest("GET", "/api/v1/tasks");
        EXPECT_EQ(fresh.Serve(request).Body, kEmptySuccess);
        // With no key check in front, an unknown path shows its 404 even to a caller without a
        // key.
        auto unknown = makeRequest("GET", "/api/v1/nothing");
        EXPECT_EQ(fresh.Serve(unknown).Status, 404);
    }
    EXPECT_THAT(log.Text(), Not(HasSubstr("Authentication failed")));
}

TEST(FrameProbes, ReadyAnswersTheFailingChecksAndMetricsFollowTheKeyUnlessPublic) {
    for (const bool metricsPublic : {false, true}) {
        SCOPED_TRACE(metricsPublic ? "public" : "behind the key");
        std::vector<FailedCheck> failing;
        Router router;
        FrameOptions options;
        options.AuthEnabled = true;
        options.APIKey = std::string(kKey);
        options.ReleaseMode = true;
        options.Output = std::make_shared<dorvane::testing::LogRecorder>();
        // Captured by reference, so assigning to failing later changes the next answer without a
        // new setup. The vector is declared before the router and therefore outlives it.
        options.Ready = [&failing] { return failing; };
        options.Metrics = [](Request&) {
            Response r;
            r.Body = "dorvane_up 1\n";
            return r;
        };
        options.MetricsPublic = metricsPublic;
        SetupFrame(router, options);

        auto ready = makeRequest("GET", "/ready", "");
        Response answer = router.Serve(ready);
        EXPECT_EQ(answer.Status, 200);
        EXPECT_THAT(answer.Body, HasSubstr(R"("status":"ready")"));

        failing = {{"storage", "not writable"}, {"disk_space", "full <1>"}};
        answer = router.Serve(ready);
        EXPECT_EQ(answer.Status, 503);
        EXPECT_EQ(answer.ContentType, kJSONContentType);
        // The comparison stops at the timestamp, whose value changes from run to run.
        EXPECT_THAT(answer.Body,
                    ::testing::StartsWith(R"({"code":1,"message":"not ready","data":{"checks":[)"
                                          R"({"check":"storage","error":"not writable"},)"
                                          R"({"check":"disk_space","error":"full \u003c1\u003e"}],)"
                                          R"("status":"not ready","timestamp":)"));

        auto anonymous = makeRequest("GET", "/metrics", "");
        EXPECT_EQ(router.Serve(anonymous).Body,
                  metricsPublic ? "dorvane_up 1\n" : std::string(kAuthFailure));
        auto keyed = makeRequest("GET", "/metrics", kKey);
        EXPECT_EQ(router.Serve(keyed).Body, "dorvane_up 1\n");
    }
}

TEST_F(Frame, RaisingHandlerGetsTheFailureEnvelope) {
    build(true);
    Response response = serve("GET", "/api/v1/boom", kKey);
    EXPECT_EQ(response.Status, 200);
    EXPECT_EQ(response.ContentType, kJSONContentType);
    EXPECT_EQ(
        response.Body,
        R"({"code":1,"message":"internal server error: index \u003c3\u003e out of range","data":null})");

    auto text = log.Text();
    EXPECT_THAT(text, HasSubstr("[ERROR]"));
    EXPECT_THAT(text, HasSubstr("Recovered from panic in HTTP handler"));
    EXPECT_THAT(text, HasSubstr("index <3> out of range"));
    EXPECT_THAT(text, HasSubstr("path=/api/v1/boom"));
    EXPECT_THAT(text, HasSubstr("method=GET"));
    // The server keeps serving.
    EXPECT_EQ(serve("GET", "/api/v1/tasks", kKey).Body, kEmptySuccess);
}

TEST_F(Frame, AccessLineShowsStatusClientMethodAndPath) {
    build(false);
    Request request = makeRequest("GET", "/api/v1/tasks?limit=5");
    request.Header.Add("X-Real-IP", "198.51.100.9");
    // The response is ignored because this test is about the line written to output. The order of
    // the two requests matters, as the patterns expect the 200 line ahead of the 404 line.
    router.Serve(request);
    auto missing = makeRequest("POST", "/api/v1/nothing");
    router.Serve(missing);

    auto text = output->Text();
    // The elapsed time varies, so it is matched as digits or dots followed by a unit. The query
    // string must be kept, and the X-Real-IP value must replace 127.0.0.1.
    std::regex ok(
        R"(^\[HTTP\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| +[0-9.]+\S+ \| +198\.51\.100\.9 \| GET +"/api/v1/tasks\?limit=5"\n)");
    // Without a proxy header the line falls back to the request's own address. The leading newline
    // demands an earlier line before this one.
    std::regex notFound(
        R"(\n\[HTTP\] .* \| 404 \| .* \| +127\.0\.0\.1 \| POST +"/api/v1/nothing"\n$)");
    EXPECT_TRUE(std::regex_search(text, ok)) << text;
    EXPECT_TRUE(std::regex_search(text, notFound)) << text;
}

// Middleware added first sits outermost. The throwing step comes before EnvelopeRecovery, so its
// exception never passes through that layer and unwinds to Recovery, which gives a bare 500.
// AccessLog lies further out and still records that status. Moving the throwing step below
// EnvelopeRecovery would test a different path.
TEST(Recovery, RaiseAboveTheEnvelopeRecoveryGivesAnEmpty500) {
    auto output = std::make_shared<dorvane::testing::LogRecorder>();
    Router router;
    router.Use(AccessLog(output));
    router.Use(Recovery(output));
    router.Use([](Request&, const Handler&) -> Response { throw std::logic_error("broken step"); });
    router.Use(EnvelopeRecovery());
    router.Handle("GET", "/x", "x", [](Request&) { return apiSuccess(); });

    // The unregistered path also ends in 500, which shows that the middleware runs even when no
    // route matches.
    for (std::string_view target : {"/x", "/unmatched"}) {
        SCOPED_TRACE(target);
        auto request = makeRequest("GET", target);
        Response response = router.Serve(request);
        EXPECT_EQ(response.Status, 500);
        EXPECT_EQ(response.Body, "");
        EXPECT_EQ(response.ContentType, "");
    }
    auto text = output->Text();
    EXPECT_THAT(text, HasSubstr("[Recovery]"));
    EXPECT_THAT(text, HasSubstr("broken step"));
    EXPECT_THAT(text, HasSubstr("| 500 |"));
}

TEST(Recovery, DescribesWhatWasRaised) {
    struct Case {
        std::string name;
        std::function<void()> raise;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"std_exception", [] { throw std::out_of_range("key not found"); }, "key not found"},
        {"error_value", [] { throw base::Error("storage gone"); }, "storage gone"},
        {"string", [] { throw std::string("plain text"); }, "plain text"},
        {"c_string", [] { throw "literal"; }, "literal"},
        {"other", [] { throw 42; }, "unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        try {
            c.raise();
        } catch (...) {
            // Must be called inside the catch block, while the exception is still the current one.
            // Catching everything lets one call cover standard exceptions, strings, C strings and
            // the int, which gets the fixed fallback text.
            text = CurrentExceptionText();
        }
        EXPECT_EQ(text, c.text);
    }
}

TEST(APIKeyMatches, SameLengthAndSameBytesOnly) {
    struct Case {
        std::string_view given, key;
        bool match;
    };
    // The embedded null case passes its length of 11 explicitly. Built from the bare literal, the
    // view would stop at the null and equal the 10-byte key. Two empty values count as a match, so
    // leaving out the check for an empty configured key is up to the frame setup.
    const std::vector<Case> cases = {
        {"secret-key", "secret-key", true},
        {"secret-kez", "secret-key", false},
        {"Secret-key", "secret-key", false},
        {"secret-ke", "secret-key", false},
        {"secret-key!", "secret-key", false},
        {"", "secret-key", false},
        {std::string_view("secret-key\0", 11), "secret-key", false},
        {"", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(APIKeyMatches(c.given, c.key), c.match);
    }
}

} // namespace
} // namespace dorvane::http
