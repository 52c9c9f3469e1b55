/*
 * Checks the small gatekeepers between a raw request and a handler: which ids count as safe, how a
 * JSON body becomes a filter or an explained error, and when a query flag is on. Each works from a
 * table or a few direct calls, with withBody and ParseTarget supplying the requests. Nothing here
 * needs a running server.
 */
#include "api/validators.hpp"
#include "models/task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dorvane::api {
namespace {

TEST(IsSafeID, Table) {
    struct Case {
        std::string id;
        bool safe;
    };
    // The NUL case is built with an explicit length of 3. From a plain literal the string would
    // end at the NUL and hold just "a", which is safe, and the case would test nothing.
    const std::vector<Case> cases = {
        {"abc", true},
        {"a-b_c.1", true},
        {"0123456789abcdef0123456789abcdef", true},
        {"模型部署1", true},
        {"v1.2.3", true},
        {"..a", false},
        {"", false},
        {".", false},
        {"..", false},
        {"a..b", false},
        {"a/b", false},
        {"a\\b", false},
        {"a b", false},
        {"a%b", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"\xff", false},
        {"a:b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(base::Quote(c.id));
        EXPECT_EQ(isSafeID(c.id), c.safe);
    }
}

http::Request withBody(std::string body) {
    http::Request request;
    request.Body = std::move(body);
    return request;
}

TEST(DecodeRequest, EmptyOrMalformedBodiesAreExplained) {
    struct Case {
        std::string name, body, error; // error "" = decodes
    };
    // The truncated body has 9 characters, so the error points at column 10, just past its end. A
    // body of blanks counts as empty.
    const std::vector<Case> cases = {
        {"empty", "", "invalid request: EOF"},
        {"blanks", " \r\n\t", "invalid request: EOF"},
        {"truncated", "{\"limit\":", "invalid request: parse error at line 1, column 10: "},
        {"object", R"({"limit":5})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        models::TaskFilter filter;
        auto st = decodeRequest(withBody(c.body), filter);
        if (c.error.empty()) {
            EXPECT_TRUE(st);
        } else {
            ASSERT_FALSE(st);
            EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.error));
        }
    }
}

TEST(DecodeRequest, KeysIgnoreCaseUnknownKeysIgnoredWrongKindsRefused) {
    // One filter serves all three calls; after a refusal only the error is examined, not what the
    // filter holds.
    models::TaskFilter filter;
    ASSERT_TRUE(decodeRequest(withBody(R"({"TASK_ID":"t1","Limit":5,"extra":[1,2]})"), filter));
    EXPECT_EQ(filter.TaskID, "t1");
    EXPECT_EQ(filter.Limit, 5);

    auto st = decodeRequest(withBody(R"({"limit":"five"})"), filter);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("invalid request: "));
    EXPECT_THAT(st.error().message(), ::testing::HasSubstr("limit"));

    // Callers with another prefix get the bare explanation.
    auto bare = bindJSON(withBody(""), filter);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().message(), "EOF");
}

TEST(QueryBool, OnlyExactlyTrueAndTheFirstValueCounts) {
    struct Case {
        std::string target;
        bool value;
    };
    const std::vector<Case> cases = {
        {"/x?force=true", true},
        {"/x?force=true&force=false", true},
        {"/x?force=false&force=true", false},
        {"/x?force=True", false},
        {"/x?force=1", false},
        {"/x?force=", false},
        {"/x?force", false},
        {"/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        http::Request request;
        // Asserted, so that a false from queryBool cannot be due to a target that was never
        // parsed.
        ASSERT_TRUE(http::ParseTarget(c.target, request));
        EXPECT_EQ(queryBool(request, "force"), c.value);
    }
}

} // namespace
} // namespace dorvane::api
