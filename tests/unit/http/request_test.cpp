/*
 * Checks how a raw request target becomes a path and query, how headers are looked up, and which
 * address counts as the client's. Each test builds its own Request, fills it through ParseTarget
 * or by setting fields directly, then reads it back through the accessors, so no state passes
 * between tests. The table tests loop under SCOPED_TRACE, which puts the current input or case
 * name into a failure message.
 */
#include "http/request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dorvane::http {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(ParseTarget, SplitsAndDecodesPathAndQuery) {
    Request r;
    ASSERT_TRUE(
        ParseTarget("/api/v1/tasks/a%20b?status=running&status=failed&q=a+b%2Bc&empty=&bare", r));
    EXPECT_EQ(r.Target, "/api/v1/tasks/a%20b?status=running&status=failed&q=a+b%2Bc&empty=&bare");
    EXPECT_EQ(r.Path, "/api/v1/tasks/a b");
    EXPECT_EQ(r.RawQuery, "status=running&status=failed&q=a+b%2Bc&empty=&bare");
    EXPECT_EQ(r.Query("status"), "running");
    EXPECT_THAT(r.QueryArray("status"), ElementsAre("running", "failed"));
    // In the query a plus sign means a space and %2B means a real plus, so "a+b%2Bc" must come out
    // as "a b+c".
    EXPECT_EQ(r.Query("q"), "a b+c");
    // Given with an empty value, or with none: present, so defaults do not apply.
    EXPECT_EQ(r.GetQuery("empty"), std::optional<std::string>(""));
    EXPECT_EQ(r.GetQuery("bare"), std::optional<std::string>(""));
    EXPECT_EQ(r.GetQuery("absent"), std::nullopt);
    EXPECT_EQ(r.Query("absent"), "");
    EXPECT_TRUE(r.QueryArray("absent").empty());
}

TEST(ParseTarget, DropsUnreadableQueryPairsOnly) {
    Request r;
    // A bad pair costs only itself: b has a broken escape in its value, "c%" one in its name,
    // "d;e" holds a semicolon, and "&&" encloses an empty piece. The parse still succeeds and
    // keeps a and f, with %41 decoded to A.
    ASSERT_TRUE(ParseTarget("/x?a=1&b=%zz&c%=2&d;e=3&&f=%41", r));
    EXPECT_THAT(r.QueryParams, ElementsAre(Pair("a", "1"), Pair("f", "A")));
}

TEST(ParseTarget, FormsOfTarget) {
    struct Case {
        // An empty error means the parse must succeed; path and query are compared only then.
        std::string target, path, query, error;
    };
    const std::vector<Case> cases = {
        {"/", "/", "", ""},
        {"/a?", "/a", "", ""},
        {"http://example.com/a/b?x=1", "/a/b", "x=1", ""},
        {"http://example.com", "/", "", ""},
        {"/a%2", "", "", R"(invalid URL escape in "/a%2")"},
        {"/a%zzb", "", "", R"(invalid URL escape in "/a%zzb")"},
        {"*", "", "", R"(invalid request target "*")"},
        {"a/b", "", "", R"(invalid request target "a/b")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Request r;
        auto st = ParseTarget(c.target, r);
        if (c.error.empty()) {
            ASSERT_TRUE(st) << st.error().message();
            EXPECT_EQ(r.Path, c.path);
            EXPECT_EQ(r.RawQuery, c.query);
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.error);
        }
    }
}

TEST(Request, HeadersMatchWithoutCase) {
    Request r;
    r.Header.Add("X-Api-Key", "one");
    r.Header.Add("x-api-key", "two");
    EXPECT_EQ(r.Header.Get("X-API-KEY"), "one");
    EXPECT_TRUE(r.Header.Has("x-API-key"));
    EXPECT_EQ(r.Header.Get("Missing"), "");
    // Set replaces both values added above, whatever case their names were written in, so one
    // entry is left.
    r.Header.Set("X-API-KEY", "three");
    EXPECT_EQ(r.Header.Get("x-api-key"), "three");
    EXPECT_EQ(r.Header.All().size(), 1U);
}

TEST(Request, ClientIPFollowsForwardingHeaders) {
    struct Case {
        std::string name, forwardedFor, realIP, expected;
    };
    const std::vector<Case> cases = {
        {"peer", "", "", "192.0.2.1"},
        {"forwarded_leftmost", "203.0.113.7, 10.0.0.1", "", "203.0.113.7"},
        {"forwarded_ipv6", " 2001:db8::1 ", "", "2001:db8::1"},
        {"forwarded_beats_real_ip", "203.0.113.7", "198.51.100.2", "203.0.113.7"},
        {"invalid_hop_discards_header", "203.0.113.7, junk", "198.51.100.2", "198.51.100.2"},
        {"real_ip", "", "198.51.100.2", "198.51.100.2"},
        {"all_invalid", "junk", "also junk", "192.0.2.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.RemoteIP = "192.0.2.1";
        // An empty string in the table stands for a header that is absent, not for one sent with
        // an empty value.
        if (!c.forwardedFor.empty()) {
            r.Header.Add("X-Forwarded-For", c.forwardedFor);
        }
        if (!c.realIP.empty()) {
            r.Header.Add("X-Real-IP", c.realIP);
        }
        EXPECT_EQ(r.ClientIP(), c.expected);
    }
}

TEST(Request, ParamsByName) {
    Request r;
    r.Params = {{"name", "p-1.0"}, {"action", "deploy"}};
    EXPECT_EQ(r.Param("action"), "deploy");
    EXPECT_EQ(r.Param("id"), "");
}

} // namespace
} // namespace dorvane::http
