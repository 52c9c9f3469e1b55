/*
 * Exercises the task commands against a fake client, with no server involved. A test sets the
 * fake's answers, feeds standard input where a question is expected, runs the command, then checks
 * the result, the captured output and the recorded list of client calls. That call list is what
 * shows that a refused or declined deletion sent no request. Most command tests load a
 * plain-output configuration first, because prompts and colours follow the client configuration,
 * and the scope object must stay alive while the command runs.
 */
#include "cli/task_commands.hpp"
#include "fake_client.hpp"

#include <gtest/gtest.h>

namespace dorvane::cli {
namespace {

using testing::CaptureStdout;
using testing::ClientConfigScope;
using testing::FakeClient;
using testing::FeedStdin;
using testing::MakeExecution;
using testing::MakeTask;

TEST(FormatCreatedAt, WallClockOfTheOwnOffsetOrNA) {
    EXPECT_EQ(formatCreatedAt(base::Time{}), "N/A");
    EXPECT_EQ(formatCreatedAt(*base::ParseRFC3339("2024-01-31T13:05:09.999+08:00")),
              "2024-01-31 13:05:09");
    EXPECT_EQ(formatCreatedAt(*base::ParseRFC3339("2024-01-31T05:05:09Z")), "2024-01-31 05:05:09");
}

models::DisplayInfo display(std::string name, std::string displayName, std::string version) {
    models::DisplayInfo d;
    d.Name = std::move(name);
    d.DisplayName = std::move(displayName);
    d.PluginVersion = std::move(version);
    return d;
}

models::Scenario scenario(std::string displayName, std::string version) {
    models::Scenario s;
    s.DisplayName = std::move(displayName);
    s.Version = std::move(version);
    return s;
}

TEST(BuildTaskItems, DisplayNameFallsBackFromRecordToScenarioToExecutionToPlaceholder) {
    FakeClient client;
    client.displays["d1"] = display("web", "网站部署", "1.0");
    // A record without a name does not count, even with a display name.
    client.displays["s1"] = display("", "ignored", "9");
    client.scenarios["sc"] = scenario("Scenario Web", "2.0");
    // The tasks made without a scenario look up the empty identifier. This record answers that
    // lookup but has no name, so the search for a name moves on to the execution or the
    // placeholder.
    client.scenarios[""] = scenario("", "");

    auto withExecution = MakeTask("p1", "running");
    auto execution = MakeExecution("nginx", "install", "running");
    execution.PluginVersion = "1.2";
    withExecution.PluginExecutions.push_back(execution);

    // Traced by task: d1 has a named display record and uses it. s1 has a record with an empty
    // name and s2 has none, so both take the scenario's name and version. p1 has no named scenario
    // and falls to its execution, nginx 1.2. gone1 and gone2 point to an unknown scenario, and
    // bare has nothing to draw on, so these end in two different placeholders with an empty
    // version.
    const std::vector<models::Task> tasks = {
        MakeTask("d1", "running", "sc"),
        MakeTask("s1", "running", "sc"),
        MakeTask("s2", "completed", "sc"),
        withExecution,
        MakeTask("gone1", "failed", "deleted"),
        MakeTask("gone2", "failed", "deleted"),
        MakeTask("bare", "pending"),
    };
    const auto items = buildTaskItems(client, tasks);
    ASSERT_EQ(items.size(), tasks.size());
    const std::vector<std::pair<std::string, std::string>> want = {
        {"网站部署", "1.0"},
        {"Scenario Web", "2.0"},
        {"Scenario Web", "2.0"},
        {"nginx", "1.2"},
        {"deleted-scenario", ""},
        {"deleted-scenario", ""},
        {"unknown-task", ""},
    };
    // Items keep the order and number of the tasks, which is what lets both lists be compared by
    // index.
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(items[i].ID, tasks[i].ID);
        EXPECT_EQ(items[i].Name, want[i].first) << tasks[i].ID;
        EXPECT_EQ(items[i].PluginVersion, want[i].second) << tasks[i].ID;
        EXPECT_EQ(items[i].CreatedAt, "N/A");
    }
    // One request per distinct scenario, found or not.
    EXPECT_EQ(client.Count("GetScenario sc"), 1);
    EXPECT_EQ(client.Count("GetScenario deleted"), 1);
    EXPECT_EQ(client.Count("GetScenario "), 3); // sc, deleted and the empty identifier
    // Display records are requested once for each of the seven tasks, while scenario answers are
    // reused, failed lookups included.
    EXPECT_EQ(client.Count("GetDisplayInfo"), 7);
}

TEST(ConfirmAction, YesInAnyCaseConfirmsEverythingElseDeclines) {
    ClientConfigScope config(testing::kPlainOutput);
    struct Case {
        std::string input;
        bool confirmed;
    };
    // Only the first word counts, without regard to case or surrounding spaces: "y extra"
    // confirms, "yess" does not. An empty line and the end of input both decline, so a closed
    // standard input can never confirm.
    const Case cases[] = {{"y\n", true},
                          {"Y\n", true},
                          {"yes\n", true},
                          {"Yes\n", true},
                          {"  YES  \n", true},
                          {"y extra\n", true},
                          {"n\n", false},
                          {"no\n", false},
                          {"\n", false},
                          {"", false},
                          {"yess\n", false}};
    for (const auto& c : cases) {
        // Input and capture are renewed for each case, so neither leftover input nor an earlier
        // prompt reaches the next one.
        FeedStdin in(c.input);
        CaptureStdout out;
        EXPECT_EQ(ConfirmAction("Delete?"), c.confirmed) << "input " << c.input;
        EXPECT_EQ(out.Text(), "Delete? (y/N): ");
    }
}

TEST(ConfirmAction, NeverAsksWhenConfirmationIsOff) {
    ClientConfigScope config("client:\n  output:\n    confirm: false\n");
    // The waiting "n" would decline if it were read. A true result together with empty output
    // shows that the question was skipped altogether.
    FeedStdin in("n\n");
    CaptureStdout out;
    EXPECT_TRUE(ConfirmAction("Delete?"));
    EXPECT_EQ(out.Text(), "");
}

// The configuration scope and the fake live as long as the test object, so every test starts with
// plain output and an empty call list.
class DeleteTasks : public ::testing::Test {
protected:
    ClientConfigScope config{testing::kPlainOutput};
    FakeClient client;
};

TEST_F(DeleteTasks, OneTaskRefusesNonTerminalWithoutForce) {
    client.getTask = [](int) { return MakeTask("abc", "running"); };
    // The third argument is force and the fourth skips the question. The status is checked before
    // asking, so no input needs to be fed here.
    auto result = deleteTask(client, "abc", false, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "cannot delete task with status running, only completed/failed/cancelled tasks can "
              "be deleted (use --force to override)");
    EXPECT_EQ(client.Count("DeleteTask"), 0);
}

TEST_F(DeleteTasks, OneTaskForcedAndConfirmedSendsForce) {
    // The server returns the full identifier "abcdef", yet the prompt, the messages and the delete
    // request all use "abc" as it was typed.
    client.getTask = [](int) { return MakeTask("abcdef", "running"); };
    FeedStdin in("y\n");
    CaptureStdout out;
    ASSERT_TRUE(deleteTask(client, "abc", true, false));
    EXPECT_EQ(out.Text(),
              "Are you sure you want to delete task abc (status: running)? (y/N): "
              "Deleting task abc...\n"
              "Task deleted: abc\n");
    EXPECT_EQ(client.calls.back(), "DeleteTask abc force");
}

TEST_F(DeleteTasks, DeclinedPromptDeletesNothingAndSucceeds) {
    client.getTask = [](int) { return MakeTask("abc", "completed"); };
    // An empty line takes the default "N". Declining is a normal outcome, so the command returns
    // success and sends no delete request.
    FeedStdin in("\n");
    CaptureStdout out;
    ASSERT_TRUE(deleteTask(client, "abc", false, false));
    EXPECT_TRUE(out.Text().ends_with("(y/N): Deletion cancelled.\n")) << out.Text();
    EXPECT_EQ(client.Count("DeleteTask"), 0);
}

TEST_F(DeleteTasks, FailuresAreWrapped) {
    // The return type is spelled out because this lambda returns an error, which has to be
    // converted to the result type the fake expects.
    client.getTask = [](int) -> base::Result<models::Task> {
        return base::Error("task not found");
    };
    auto missing = deleteTask(client, "abc", false, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "failed to get task: task not found");

    // "failed" is a terminal status, so the command passes the status check without force and
    // reaches the delete request, whose error gets a different prefix from the lookup error above.
    client.getTask = [](int) { return MakeTask("abc", "failed"); };
    client.deleteResult = base::Error("boom");
    CaptureStdout out;
    auto refused = deleteTask(client, "abc", false, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "failed to delete task: boom");
}

// Completed, failed and cancelled count as terminal; running and pending do not. That gives the 3
// and 2 of the summaries below.
std::vector<models::Task> threeDoneTwoRunning() {
    return {MakeTask("1", "completed"),
            MakeTask("2", "failed"),
            MakeTask("3", "cancelled"),
            MakeTask("4", "running"),
            MakeTask("5", "pending")};
}

TEST_F(DeleteTasks, AllCountsTerminalTasksAndAsksAboutThem) {
    client.tasks = threeDoneTwoRunning();
    // The fake's answer to the delete request, set to agree with the three terminal tasks.
    client.deletedCount = 3;
    FeedStdin in("Yes\n");
    CaptureStdout out;
    ASSERT_TRUE(deleteAllTasks(client, false, false));
    EXPECT_EQ(out.Text(),
              "Found 5 total tasks:\n"
              "  - 3 tasks in terminal states (can be deleted)\n"
              "  - 2 tasks in non-terminal states (use --force to delete)\n"
              "Are you sure you want to delete 3 tasks in terminal states? (y/N): "
              "Deleting tasks...\n"
              "Successfully deleted 3 tasks.\n");
    // The missing force is passed on with the request, so the restriction is not only a matter of
    // the prompt's wording.
    EXPECT_EQ(client.calls.back(), "DeleteAllTasks noforce");
}

TEST_F(DeleteTasks, AllForcedAsksAboutEveryTask) {
    // With force the question names all 5 tasks instead of the 3 terminal ones, and the second
    // summary line changes its hint in the same way.
    client.tasks = threeDoneTwoRunning();
    FeedStdin in("no\n");
    CaptureStdout out;
    ASSERT_TRUE(deleteAllTasks(client, true, false));
    EXPECT_EQ(out.Text(),
              "Found 5 total tasks:\n"
              "  - 3 tasks in terminal states (can be deleted)\n"
              "  - 2 tasks in non-terminal states (will be deleted with --force)\n"
              "Are you sure you want to delete ALL 5 tasks (including non-terminal states)? (y/N): "
              "Deletion cancelled.\n");
    EXPECT_EQ(client.Count("DeleteAllTasks"), 0);
}

TEST_F(DeleteTasks, AllWithoutTasksAsksNothing) {
    CaptureStdout out;
    ASSERT_TRUE(deleteAllTasks(client, false, false));
    EXPECT_EQ(out.Text(), "No tasks found to delete.\n");
    // The complete call list is compared, so listing must be the only request made. No input is
    // fed, since an empty list ends the command before any question.
    EXPECT_EQ(client.calls, (std::vector<std::string>{"ListTasks "}));
}

TEST_F(DeleteTasks, AllStillAsksAndDeletesWithNoTerminalTask) {
    client.tasks = std::vector<models::Task>{MakeTask("1", "running")};
    CaptureStdout out;
    // The question is suppressed by the last argument. Having no terminal task does not end the
    // command early, unlike an empty list: the deletion step still runs and reports 0.
    ASSERT_TRUE(deleteAllTasks(client, false, true));
    EXPECT_EQ(out.Text(),
              "Found 1 total tasks:\n"
              "  - 0 tasks in terminal states (can be deleted)\n"
              "  - 1 tasks in non-terminal states (use --force to delete)\n"
              "Deleting tasks...\n"
              "Successfully deleted 0 tasks.\n");
}

// `cancel`: success exactly when the task ended cancelled, now or before.
struct CancelCase {
    std::string name;
    // Either the identifier and final status returned by the server, or the error with which it
    // refused the request.
    base::Result<std::pair<std::string, std::string>> answer;
    std::string error; // empty: success
    // Searched for anywhere in the output. An empty text is found at position 0, so those cases
    // leave the output unchecked.
    std::string printed;
};

class CancelTask : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelTask, SucceedsOnlyWhenTheTaskEndedCancelled) {
    ClientConfigScope config{testing::kPlainOutput};
    FakeClient client;
    client.cancelResult = GetParam().answer;
    CaptureStdout out;
    auto result = cancelTask(client, "abc", false);
    if (GetParam().error.empty()) {
        // The error is streamed only when the check fails, so it is not read from a successful
        // result.
        EXPECT_TRUE(result) << result.error().message();
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), GetParam().error);
    }
    EXPECT_NE(out.Text().find(GetParam().printed), std::string::npos) << out.Text();
    // One request is all that is sent. With no second lookup, the command can recognise a task
    // cancelled earlier only from the text of the refusal, "(status: cancelled)"; other refusals
    // remain errors.
    EXPECT_EQ(client.calls, std::vector<std::string>{"CancelTask abc"});
}

// A request that was accepted can still end in an error: when the task completed first, the
// returned status is "completed" and not "cancelled".
INSTANTIATE_TEST_SUITE_P(
    Cancel,
    CancelTask,
    ::testing::Values(
        CancelCase{"Cancelled", std::pair{"abcdef", "cancelled"}, "", "Task cancelled: abcdef"},
        CancelCase{"EndedFirst",
                   std::pair{"abcdef", "completed"},
                   "task abcdef ended completed before it could be cancelled",
                   ""},
        CancelCase{"CancelledBefore",
                   base::Error("task abcdef is not running (status: cancelled)"),
                   "",
                   "Task abc was already cancelled"},
        CancelCase{"FailedBefore",
                   base::Error("task abcdef is not running (status: failed)"),
                   "failed to cancel task: task abcdef is not running (status: failed)",
                   ""},
        CancelCase{"Unknown",
                   base::Error("task not found: task abc not found"),
                   "failed to cancel task: task not found: task abc not found",
                   ""}),
    [](const auto& param) { return param.param.name; });

TEST(CancelTaskWatch, ShowsTheEndingAndSucceedsWhenCancelled) {
    ClientConfigScope config{testing::kPlainOutput};
    FakeClient client;
    client.cancelResult = std::pair<std::string, std::string>{"abcdef", "cancelled"};
    // Watching starts after the cancel request and finds the task already ended, so a single poll
    // is enough. The cancelled ending counts as success here, whereas the watcher used alone
    // reports it as an error.
    client.getTask = [](int) {
        auto task = MakeTask("abcdef", "cancelled");
        task.PluginExecutions.push_back(
            MakeExecution("web", "deploy", "cancelled", "cancelled by request"));
        return task;
    };
    client.getTaskLogs = [](int) { return std::vector<models::LogEntry>{}; };
    CaptureStdout out;
    auto result = cancelTask(client, "abc", true);
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_NE(out.Text().find("Task was cancelled"), std::string::npos) << out.Text();
    EXPECT_EQ(client.calls.front(), "CancelTask abc");
    EXPECT_GE(client.Count("GetTask"), 1);
}

} // namespace
} // namespace dorvane::cli
