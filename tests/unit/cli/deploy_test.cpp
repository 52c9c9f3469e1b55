/*
 * Checks that the deploy code turns command-line text into typed values, then into the right
 * client calls and messages. ParseValue and ParseConfig cover the text side without any client.
 * The Deploy tests script a FakeClient, run one deployment and compare three things: the returned
 * result, the recorded calls and the exact printed text. A deployment is two calls, first one that
 * creates a task and then ExecuteTask with the ID it returned, so the failure cases check how far
 * that sequence got.
 */
#include "cli/deploy.hpp"
#include "fake_client.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace dorvane::cli {
namespace {

using testing::CaptureStdout;
using testing::ClientConfigScope;
using testing::FakeClient;

TEST(ParseValue, BooleansIntegersAndEverythingElseAsText) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::string text;
        base::Value want;
    };
    // The integer rows end at the exact int64 limits: 9223372036854775807 is still a number, while
    // one more stays text instead of wrapping or saturating. Leading zeros mean nothing special,
    // so 007 is 7, and surrounding blanks keep a number as text.
    const Case cases[] = {
        {"true", true},
        {"false", false},
        {"True", "True"},
        {"TRUE", "TRUE"},
        {"007", 7},
        {"-12", -12},
        {"+5", 5},
        {"-0", 0},
        {"9223372036854775807", max},
        {"-9223372036854775808", min},
        {"9223372036854775808", "9223372036854775808"},
        {"1.5", "1.5"},
        {"1e3", "1e3"},
        {"", ""},
        {"-", "-"},
        {"+", "+"},
        {"+-1", "+-1"},
        {" 1", " 1"},
        {"1 ", "1 "},
        {"0x10", "0x10"},
    };
    for (const auto& c : cases) {
        const base::Value got = parseValue(c.text);
        EXPECT_EQ(got, c.want) << "text " << c.text;
        // Comparing the type as well keeps the test from relying on equality alone to tell the
        // number 7 from some other kind of value.
        EXPECT_EQ(got.type(), c.want.type()) << "text " << c.text;
    }
}

TEST(ParseConfig, SplitsAtTheFirstEqualsSkipsEntriesWithoutOneAndLetLaterKeysWin) {
    const base::Value config =
        parseConfig({"a=1", "b=true", "c=x=y", "d", "a=2", "e=", "=v", "n=1.5"});
    // "d" has no equals sign and vanishes, "=v" is kept under an empty key, and "c=x=y" keeps its
    // second sign in the value.
    EXPECT_EQ(config.dump(), R"({"":"v","a":2,"b":true,"c":"x=y","e":"","n":"1.5"})");
    EXPECT_EQ(parseConfig({}).dump(), "{}");
}

class Deploy : public ::testing::Test {
protected:
    // Colour is off for the whole test, so the expected output needs no escape codes.
    ClientConfigScope config{testing::kPlainOutput};
    FakeClient client;
};

TEST_F(Deploy, ScenarioCreatesWithAnEmptyParameterMapThenStartsInTheBackground) {
    CaptureStdout out;
    ASSERT_TRUE(deployScenario(client, "web", false, true));
    EXPECT_EQ(client.calls,
              (std::vector<std::string>{"CreateTask web {} force", "ExecuteTask t1"}));
    EXPECT_EQ(out.Text(),
              "ℹ Creating deployment task for scenario: web\n"
              "✓ Task created: t1\n"
              "ℹ Starting deployment...\n"
              "✓ Deployment started in background. Use 'dorvane show' to check status.\n");
}

TEST_F(Deploy, PluginPassesTheConfigurationAndStopsAtAStartFailure) {
    client.executeResult = base::Error("task not found");
    CaptureStdout out;
    auto result = deployPlugin(client, "web-1.0", "start", parseConfig({"n=2"}), false, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "task not found");
    EXPECT_EQ(client.calls,
              (std::vector<std::string>{"ExecutePlugin web-1.0 start {\"n\":2} noforce",
                                        "ExecuteTask t1"}));
    // The created line is printed before the start is tried, so it remains even though the start
    // fails.
    EXPECT_EQ(out.Text(), "✓ Task created: t1\n");
}

TEST_F(Deploy, RefusedCreationIsReturnedUnchangedWithNothingStarted) {
    client.createdTask = base::Error("No such template: web");
    CaptureStdout out;
    auto result = deployScenario(client, "web", true, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "No such template: web");
    EXPECT_EQ(client.Count("ExecuteTask"), 0);
    EXPECT_EQ(out.Text(), "ℹ Creating deployment task for scenario: web\n");
}

// The server answered with code 0 but named no task: nothing is started and
// nothing claims success.
TEST_F(Deploy, AnswerWithoutATaskIDFailsBeforeStarting) {
    // Both answers are successes whose ID is empty, so the error has to come from the deploy
    // functions themselves.
    client.createdTask = models::Task{};
    client.pluginTaskID = std::string();
    {
        CaptureStdout out;
        auto result = deployScenario(client, "web", true, false);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  "failed to create task: the server's answer carries no task ID");
        EXPECT_EQ(out.Text(), "ℹ Creating deployment task for scenario: web\n");
    }
    {
        CaptureStdout out;
        auto result = deployPlugin(client, "web", "start", base::Value::object(), true, false);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  "failed to execute plugin: the server's answer carries no task ID");
        EXPECT_EQ(out.Text(), "");
    }
    EXPECT_EQ(client.Count("ExecuteTask"), 0);
    // Count matches by prefix, so zero here also rules out GetTaskLogs calls, for both deployments
    // above.
    EXPECT_EQ(client.Count("GetTask"), 0);
}

} // namespace
} // namespace dorvane::cli
