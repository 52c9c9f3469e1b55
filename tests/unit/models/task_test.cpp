/*
 * Pins the JSON form of tasks, their plugin executions, task filters and display information, and
 * which status texts count as terminal. Stored tasks depend on these bytes, so the tests compare
 * whole documents: order of keys, which empty fields are written, dropped or turned into null, and
 * how times are printed. Parsing is tested from the other side with keys in any case, nulls,
 * missing fields and values of the wrong kind. Round trips read a text and write it again, which
 * must give the same text.
 */
#include "models/codec.hpp"
#include "models/task.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvane::models {
namespace {

using base::json::Style;

// The three numbers are seconds since 1970, nanoseconds and the zone offset in seconds. 1706677509
// is 05:05:09 in UTC; the offset of 28800 seconds moves the printed clock to 13:05:09 with +08:00,
// and 500'000'000 nanoseconds print as .5 without trailing zeros.
base::Time sampleTime() {
    // 2024-01-31T13:05:09.5+08:00
    return base::Time{1706677509, 500'000'000, 8 * 3600};
}

TEST(TaskJSONTest, SinglePluginTaskExactBytes) {
    Task t;
    t.ID = "0123456789abcdef0123456789abcdef";
    t.Status = "pending";
    t.CreatedAt = sampleTime();
    PluginExecution e;
    e.Name = "nginx";
    e.PluginVersion = "1.0.0";
    e.Action = "deploy";
    e.Status = "pending";
    t.PluginExecutions.push_back(e);

    // scenario_id is written even when empty; no parameters is null; a step
    // that has not started has the zero start time and no end_time/error.
    EXPECT_EQ(ToJSON(t, Style::Indented), R"({
  "id": "0123456789abcdef0123456789abcdef",
  "status": "pending",
  "created_at": "2024-01-31T13:05:09.5+08:00",
  "scenario_id": "",
  "parameters": null,
  "plugin_executions": [
    {
      "name": "nginx",
      "plugin_version": "1.0.0",
      "action": "deploy",
      "status": "pending",
      "start_time": "0001-01-01T00:00:00Z"
    }
  ]
})");
}

TEST(TaskJSONTest, OptionalFieldsWhenSet) {
    Task t;
    t.ID = "id";
    t.Status = "failed";
    t.CreatedAt = sampleTime();
    t.ScenarioID = "web-1.0";
    t.Parameters = base::Value::parse(R"({"z": "<x>", "a": [1, 2.5]})");
    PluginExecution e;
    e.Name = "nginx";
    e.PluginVersion = "1.0.0";
    e.Action = "deploy";
    e.ExecutorType = "ansible";
    e.Status = "failed";
    e.StartTime = base::Time{1706677509, 0, 0};
    // An offset of 0 prints as Z. This time is one second and 250'000'000 nanoseconds after the
    // start, hence 05:05:10.25.
    e.EndTime = base::Time{1706677510, 250'000'000, 0};
    e.Error = ""; // present though empty: an optional text is written when set
    e.Config = base::Value::parse(R"({"port": 8080})");
    t.PluginExecutions.push_back(e);

    EXPECT_EQ(ToJSON(t),
              R"({"id":"id","status":"failed","created_at":"2024-01-31T13:05:09.5+08:00",)"
              R"("scenario_id":"web-1.0","parameters":{"a":[1,2.5],"z":"\u003cx\u003e"},)"
              R"("plugin_executions":[{"name":"nginx","plugin_version":"1.0.0","action":"deploy",)"
              R"("executor_type":"ansible","status":"failed","start_time":"2024-01-31T05:05:09Z",)"
              R"("end_time":"2024-01-31T05:05:10.25Z","error":"","config":{"port":8080}}]})");
}

TEST(TaskJSONTest, EmptyParametersObjectIsWrittenAsNull) {
    Task t;
    // An empty object and parameters that were never set give the same null, so a reader cannot
    // tell them apart. An empty list of executions goes further and drops its key.
    t.Parameters = base::Value::object();
    EXPECT_EQ(ToJSON(t),
              R"({"id":"","status":"","created_at":"0001-01-01T00:00:00Z",)"
              R"("scenario_id":"","parameters":null})");
}

TEST(TaskJSONTest, RoundTripKeepsEverything) {
    // The times carry +08:00, Z and -01:00. Each offset has to be kept with its time; converting
    // to UTC would name the same moment but change the text.
    const std::string text =
        R"({"id":"abc","status":"completed","created_at":"2024-01-31T13:05:09.123+08:00",)"
        R"("scenario_id":"s","parameters":{"k":{"n":[true,null]}},"plugin_executions":[)"
        R"({"name":"a","plugin_version":"1","action":"deploy","status":"completed",)"
        R"("start_time":"2024-01-31T05:05:09Z","end_time":"2024-01-31T05:06:00-01:00",)"
        R"("error":"boom: \"x\"","config":{"p":1}}]})";
    auto task = FromJSON<Task>(text);
    ASSERT_TRUE(task) << task.error().message();
    EXPECT_EQ(ToJSON(*task), text);
}

TEST(TaskJSONTest, HostsFollowConfigWithEveryCountAndRoundTrip) {
    PluginExecution e;
    e.Name = "web";
    e.Status = "failed";
    e.Config = base::Value::parse(R"({"p":1})");
    // Hosts are added as h2, h1, h3 and written in the order of their names. Counts not named in
    // the braces are 0 and are still written, so a host entry has the same seven keys whatever
    // happened.
    e.Hosts["h2"] = HostCounts{.Ok = 1, .Failed = 1};
    e.Hosts["h1"] = HostCounts{.Ok = 3, .Changed = 1, .Skipped = 2, .Rescued = 1, .Ignored = 1};
    e.Hosts["h3"] = HostCounts{.Unreachable = 1};
    const std::string text =
        R"({"name":"web","plugin_version":"","action":"","status":"failed",)"
        R"("start_time":"0001-01-01T00:00:00Z","config":{"p":1},"hosts":{)"
        R"("h1":{"ok":3,"changed":1,"failed":0,"skipped":2,"unreachable":0,"rescued":1,"ignored":1},)"
        R"("h2":{"ok":1,"changed":0,"failed":1,"skipped":0,"unreachable":0,"rescued":0,"ignored":0},)"
        R"("h3":{"ok":0,"changed":0,"failed":0,"skipped":0,"unreachable":1,"rescued":0,"ignored":0}}})";
    EXPECT_EQ(ToJSON(e), text);
    auto back = FromJSON<PluginExecution>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Hosts, e.Hosts);
    EXPECT_EQ(ToJSON(*back), text);

    // No host results, no key: records written before hosts existed read
    // and write back unchanged.
    e.Hosts.clear();
    EXPECT_EQ(ToJSON(e).find("hosts"), std::string::npos);
    // A null is read like a missing key and gives no hosts, not an error.
    auto none = FromJSON<PluginExecution>(R"({"name":"web","hosts":null})");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->Hosts.empty());
}

TEST(TaskJSONTest, KeysMatchWithoutRegardToCase) {
    for (const char* key : {"scenario_id", "Scenario_ID", "SCENARIO_ID"}) {
        const std::string text = std::string(R"({"ID":"x","Status":"running",")") + key +
                                 R"(":"web","Unknown":1,"Plugin_Executions":[{"NAME":"n"}]})";
        // Besides the varied spelling, the text holds a key that no field matches; it is skipped
        // and does not fail the parse.
        auto task = FromJSON<Task>(text);
        ASSERT_TRUE(task) << key << ": " << task.error().message();
        EXPECT_EQ(task->ScenarioID, "web") << key;
        EXPECT_EQ(task->ID, "x");
        EXPECT_EQ(task->Status, "running");
        ASSERT_EQ(task->PluginExecutions.size(), 1U);
        EXPECT_EQ(task->PluginExecutions[0].Name, "n");
        // Without created_at the task gets the zero time, which is a value of its own, while the
        // missing end_time leaves its optional unset.
        EXPECT_TRUE(task->CreatedAt.IsZero());
        EXPECT_FALSE(task->PluginExecutions[0].EndTime.has_value());
    }
}

TEST(TaskJSONTest, NullsAndAbsentFieldsStayEmpty) {
    auto task = FromJSON<Task>(
        R"({"id":"x","parameters":null,"plugin_executions":null,"created_at":null})");
    ASSERT_TRUE(task) << task.error().message();
    EXPECT_TRUE(task->Parameters.is_null());
    EXPECT_TRUE(task->PluginExecutions.empty());
    EXPECT_TRUE(task->CreatedAt.IsZero());
    // Null leaves both optionals unset. For error this differs from an empty text, which counts as
    // set and is written again.
    auto exec = FromJSON<PluginExecution>(R"({"end_time":null,"error":null})");
    ASSERT_TRUE(exec);
    EXPECT_FALSE(exec->EndTime.has_value());
    EXPECT_FALSE(exec->Error.has_value());
}

TEST(TaskJSONTest, WrongKindsAreErrors) {
    // The wrong value sits at a different depth from text to text: the whole document, a field, a
    // step, a host or a single count. "yesterday" and "2024-01-31" have the right kind but are not
    // complete times, so they fail as well. The last entry is JSON that breaks off after the
    // colon.
    const std::vector<std::string> bad{
        R"([1])",
        R"("task")",
        R"({"id":5})",
        R"({"status":["x"]})",
        R"({"created_at":"yesterday"})",
        R"({"created_at":17})",
        R"({"parameters":[1]})",
        R"({"parameters":"x"})",
        R"({"plugin_executions":{}})",
        R"({"plugin_executions":[1]})",
        R"({"plugin_executions":[{"start_time":"2024-01-31"}]})",
        R"({"plugin_executions":[{"error":false}]})",
        R"({"plugin_executions":[{"config":"x"}]})",
        R"({"plugin_executions":[{"hosts":["h1"]}]})",
        R"({"plugin_executions":[{"hosts":{"h1":3}}]})",
        R"({"plugin_executions":[{"hosts":{"h1":{"ok":"3"}}}]})",
        R"({"id":)",
    };
    for (const auto& text : bad) {
        auto task = FromJSON<Task>(text);
        EXPECT_FALSE(task) << text;
    }
}

TEST(TaskJSONTest, WrongKindMessagesNameTheField) {
    // The message gives the field by its JSON key and calls the number float64, as JSON numbers
    // are read.
    auto task = FromJSON<Task>(R"({"scenario_id": 3})");
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error().message(),
              R"(cannot unmarshal float64 into field "scenario_id" of type string)");
    // At the top level there is no field to name, so the message names the type Task instead.
    auto list = FromJSON<Task>(R"(["x"])");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "cannot unmarshal []interface {} into Task");
}

TEST(TaskFilterJSONTest, OmitsEmptyFields) {
    EXPECT_EQ(ToJSON(TaskFilter{}), "{}");
    TaskFilter f;
    f.Statuses = {"running", "failed"};
    f.ScenarioID = "s";
    f.TaskID = "t";
    // The start of 1970 is not the zero time, which lies in the year 1, so start_time counts as
    // set and is written.
    f.StartTime = base::Time{0, 0, 0};
    f.Limit = 5;
    f.Offset = 3;
    f.OrderBy = "created_at";
    f.OrderDesc = true;
    const std::string text = ToJSON(f);
    EXPECT_EQ(text,
              R"({"statuses":["running","failed"],"scenario_id":"s","task_id":"t",)"
              R"("start_time":"1970-01-01T00:00:00Z","limit":5,"offset":3,)"
              R"("order_by":"created_at","order_desc":true})");
    auto back = FromJSON<TaskFilter>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(ToJSON(*back), text);
}

TEST(DisplayInfoJSONTest, OmitsEmptyOptionalFields) {
    DisplayInfo d;
    d.Name = "web";
    d.Kind = "scenario";
    EXPECT_EQ(ToJSON(d), R"({"name":"web","kind":"scenario"})");
    d.DisplayName = "Web";
    d.PluginVersion = "1.0";
    d.Description = "d";
    EXPECT_EQ(ToJSON(d),
              R"({"name":"web","displayName":"Web","plugin_version":"1.0","kind":"scenario",)"
              R"("description":"d"})");
    // The keys of this type mix two styles, displayName and plugin_version. Reading ignores case
    // but still needs the underscore in the right place.
    auto back = FromJSON<DisplayInfo>(R"({"DISPLAYNAME":"W","Plugin_Version":"2"})");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->DisplayName, "W");
    EXPECT_EQ(back->PluginVersion, "2");
}

TEST(TaskStatusTest, TerminalStatuses) {
    for (const char* s : {"completed", "failed", "cancelled"}) {
        EXPECT_TRUE(IsTerminalStatus(s)) << s;
    }
    // The comparison is exact: "Completed" with a capital is not terminal, and neither is an empty
    // status.
    for (const char* s : {"pending", "running", "", "Completed"}) {
        EXPECT_FALSE(IsTerminalStatus(s)) << s;
    }
}

} // namespace
} // namespace dorvane::models
