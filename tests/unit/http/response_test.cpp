/*
 * Pins the exact JSON envelope that handlers send and the answers of the three probe handlers.
 * apiSuccess and apiError wrap their argument into code, message and data, and the tests compare
 * the resulting bytes, so key order and escaping matter as much as the values. The probe test
 * cannot know the timestamp beforehand, so it checks the fixed prefix and then bounds the number.
 */
#include "http/probes.hpp"
#include "http/response.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <limits>

namespace dorvane::http {
namespace {

TEST(Envelope, ExactBytes) {
    struct Case {
        std::string name;
        Response response;
        std::string body;
    };
    // The keys go in as zeta, alpha, Beta and must come out in byte order, where capitals precede
    // small letters: Beta, alpha, zeta.
    base::json::SortedObject data;
    data.Set("zeta", "a<b>&c");
    data.Set("alpha", 1);
    data.Set("Beta", true);
    const std::vector<Case> cases = {
        {"success_with_sorted_data",
         apiSuccess(data),
         R"({"code":0,"message":"success","data":{"Beta":true,"alpha":1,"zeta":"a\u003cb\u003e\u0026c"}})"},
        {"success_from_writer",
         apiSuccess([](base::json::Writer& w) {
             w.BeginArray();
             w.String("x");
             w.Double(0.5);
             w.EndArray();
         }),
         R"({"code":0,"message":"success","data":["x",0.5]})"},
        {"success_without_data", apiSuccess(), R"({"code":0,"message":"success","data":null})"},
        {"failure",
         apiError("task <a&b> not found"),
         R"({"code":1,"message":"task \u003ca\u0026b\u003e not found","data":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failure also answers with status 200; a client tells it apart by code 1 in the body.
        EXPECT_EQ(c.response.Status, 200);
        EXPECT_EQ(c.response.ContentType, "application/json; charset=utf-8");
        EXPECT_EQ(c.response.Body, c.body);
        EXPECT_TRUE(c.response.Headers.empty());
    }
}

TEST(Envelope, UnencodableDataGivesAnEmptyBody) {
    Response response = apiSuccess([](base::json::Writer& w) {
        w.BeginObject();
        w.Key("replicas");
        // JSON has no form for infinity, so the encoding fails, and the whole body is dropped
        // instead of being sent half written.
        w.Double(std::numeric_limits<double>::infinity());
        w.EndObject();
    });
    EXPECT_EQ(response.Status, 200);
    EXPECT_EQ(response.Body, "");
}

TEST(Probes, AnswerStatusAndWholeSecondTimestamp) {
    struct Case {
        Handler handler;
        std::string status;
    };
    const std::vector<Case> cases = {
        {handleHealthCheck, "healthy"}, {handleReadyCheck, "ready"}, {handleLiveCheck, "alive"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Request request;
        // The precise clock, as the handler reads it: time(2) may lag it by a
        // tick and read the previous second.
        auto now = [] {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
        const auto before = now();
        Response response = c.handler(request);
        const auto after = now();
        EXPECT_EQ(response.Status, 200);
        std::string prefix =
            R"({"code":0,"message":"success","data":{"status":")" + c.status + R"(","timestamp":)";
        ASSERT_THAT(response.Body, ::testing::StartsWith(prefix));
        std::string rest = response.Body.substr(prefix.size());
        ASSERT_THAT(rest, ::testing::MatchesRegex(R"([0-9]+\}\})"));
        // stoll stops at the first character that is not a digit, so the closing braces do no
        // harm; the pattern above has made sure that a digit comes first.
        auto stamp = std::stoll(rest);
        // Both bounds are inclusive because the three readings usually fall within the same
        // second.
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
}

} // namespace
} // namespace dorvane::http
