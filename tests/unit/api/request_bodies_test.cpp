/*
 * Reads JSON bodies into two request types through ReadJSON and checks what comes out. A table
 * drives ExecuteTaskRequest: an accepted body must leave the expected limit, a refused one must
 * explain itself. CancelTaskRequest is tried with an empty object, an object with a field, and an
 * array, and here the error texts are compared whole.
 */
#include "api/request_bodies.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace dorvane::api {
namespace {

using namespace std::chrono_literals;

TEST(ExecuteTaskRequest, TimeoutIsAPositiveDurationOrRefused) {
    struct Case {
        std::string body;
        // Compared for accepted bodies only. There nullopt means that no limit was set, which a
        // missing timeout and an empty string both give.
        std::optional<std::chrono::milliseconds> limit;
        std::string error; // "" = accepted
    };
    const std::vector<Case> cases = {
        {R"({})", std::nullopt, ""},
        {R"({"timeout":""})", std::nullopt, ""},
        {R"({"timeout":"90s"})", 90s, ""},
        {R"({"Timeout":"1m30s"})", 90s, ""},
        {R"({"timeout":"1.5ms"})", 2ms, ""}, // rounded up, never to nothing
        {R"({"timeout":"soon"})", std::nullopt, R"(invalid timeout "soon": )"},
        {R"({"timeout":"0s"})",
         std::nullopt,
         R"(invalid timeout "0s": must be a positive duration)"},
        {R"({"timeout":"-5s"})",
         std::nullopt,
         R"(invalid timeout "-5s": must be a positive duration)"},
        {R"({"timeout":30})", std::nullopt, "timeout"},
        {R"([])", std::nullopt, "into ExecuteTaskRequest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A fresh request for each case, so a limit read from one body cannot satisfy the next.
        ExecuteTaskRequest request;
        auto read = ReadJSON(base::Value::parse(c.body), request);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(request.Limit, c.limit);
        } else {
            ASSERT_FALSE(read);
            // A substring is enough because some rows hold just a fragment, such as the field name
            // for the number 30.
            EXPECT_THAT(read.error().message(), ::testing::HasSubstr(c.error));
        }
    }
}

TEST(CancelTaskRequest, AcceptsOnlyAnEmptyObject) {
    CancelTaskRequest request;
    EXPECT_TRUE(ReadJSON(base::Value::parse("{}"), request));
    auto unknown = ReadJSON(base::Value::parse(R"({"force":true})"), request);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), R"(unknown field "force")");
    auto array = ReadJSON(base::Value::parse("[]"), request);
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().message(), "cannot unmarshal []interface {} into CancelTaskRequest");
}

} // namespace
} // namespace dorvane::api
