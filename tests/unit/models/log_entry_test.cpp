/*
 * Fixes the JSON form of log entries, log filters and the API response envelope. Values are
 * written with ToJSON and compared as exact text, so key order, escaping and omitted fields all
 * matter. Reading is checked by writing the result again or by looking at single fields, along
 * with input that must be refused.
 */
#include "models/api_response.hpp"
#include "models/codec.hpp"
#include "models/log_entry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dorvane::models {
namespace {

TEST(LogEntryJSONTest, FieldsOnlyWhenPresent) {
    LogEntry e;
    // The offset is in seconds, so 8 * 3600 turns 05:05:09 UTC into 13:05:09+08:00. The
    // 120,000,000 nanoseconds print as .12, without trailing zeros.
    e.Timestamp = base::Time{1706677509, 120'000'000, 8 * 3600};
    e.Level = "INFO";
    e.Message = "Task <started>";
    EXPECT_EQ(ToJSON(e),
              R"({"timestamp":"2024-01-31T13:05:09.12+08:00","level":"INFO",)"
              R"("message":"Task \u003cstarted\u003e"})");
    e.Fields = base::Value::parse(R"({"task_id":"abc","attempt":2})");
    const std::string text = ToJSON(e);
    EXPECT_EQ(text,
              R"({"timestamp":"2024-01-31T13:05:09.12+08:00","level":"INFO",)"
              R"("message":"Task \u003cstarted\u003e","fields":{"attempt":2,"task_id":"abc"}})");
    auto back = FromJSON<LogEntry>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(ToJSON(*back), text);
    EXPECT_FALSE(FromJSON<LogEntry>(R"({"timestamp":"now"})"));
    // Fields must be an object; an array is refused.
    EXPECT_FALSE(FromJSON<LogEntry>(R"({"fields":[1]})"));
}

TEST(LogFilterJSONTest, OmitsEmptyFields) {
    EXPECT_EQ(ToJSON(LogFilter{}), "{}");
    LogFilter f;
    f.Levels = {"ERROR"};
    // The epoch is a real end time and must be written. Treating a zero time as unset would lose
    // this bound.
    f.EndTime = base::Time{0, 0, 0};
    f.Limit = 5;
    f.OrderDesc = true;
    const std::string text = ToJSON(f);
    EXPECT_EQ(text,
              R"({"levels":["ERROR"],"end_time":"1970-01-01T00:00:00Z","limit":5,)"
              R"("order_desc":true})");
    auto back = FromJSON<LogFilter>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(ToJSON(*back), text);
}

TEST(APIResponseJSONTest, EnvelopeShape) {
    APIResponse ok{0, "success", base::Value::parse(R"({"b":1,"a":"x"})")};
    EXPECT_EQ(ToJSON(ok), R"({"code":0,"message":"success","data":{"a":"x","b":1}})");
    EXPECT_EQ(ToJSON(APIResponse{1, "task not found", nullptr}),
              R"({"code":1,"message":"task not found","data":null})");

    base::json::Writer w;
    // The callback writes the data value straight into the envelope's writer, with no base::Value
    // in between.
    WriteEnvelope(w, 0, "success", [](base::json::Writer& inner) { inner.String("id"); });
    EXPECT_EQ(w.str(), R"({"code":0,"message":"success","data":"id"})");

    // Keys match whatever their case, and the numbers in Data compare by value, so 1 equals 1.0.
    // Types aren't converted, though: the code "0" given as a string is an error.
    auto back = FromJSON<APIResponse>(R"({"Code":1,"MESSAGE":"boom","Data":[1]})");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Code, 1);
    EXPECT_EQ(back->Message, "boom");
    EXPECT_EQ(back->Data, base::Value::parse("[1.0]"));
    EXPECT_FALSE(FromJSON<APIResponse>(R"({"code":"0"})"));
}

} // namespace
} // namespace dorvane::models
