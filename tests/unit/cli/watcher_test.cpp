/*
 * Runs the task watcher against a fake client and checks both its final status and the exact text
 * it prints. The watcher polls the task and its logs until the task ends, time runs out, a request
 * for the task fails or a signal arrives. The fake's callbacks receive the number of the call,
 * starting at 0, so a test can script what changes from one round to the next. A poll interval of
 * one millisecond keeps these rounds short.
 */
#include "base/format.hpp"
#include "cli/watcher.hpp"
#include "fake_client.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace dorvane::cli {
namespace {

using namespace std::chrono_literals;
using testing::CaptureStdout;
using testing::ClientConfigScope;
using testing::FakeClient;
using testing::MakeExecution;
using testing::MakeTask;

models::LogEntry logEntry(std::string level, std::string message) {
    models::LogEntry e;
    e.Level = std::move(level);
    e.Message = std::move(message);
    // A fixed time gives every expected log line the same clock, 13:05:09. No fields are set, so
    // the line ends with the message.
    e.Timestamp = *base::ParseRFC3339("2024-01-31T13:05:09+08:00");
    return e;
}

// The handler SIGINT has right now.
sighandler_t currentSigint() {
    struct sigaction now {};
    // A null new action only reads the current one and leaves the handler in place.
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler;
}

class Watcher : public ::testing::Test {
protected:
    // The one-minute default is far longer than the scripted rounds take, so a timeout occurs only
    // in the case that asks for it with 0ms.
    base::Status watch(std::chrono::milliseconds timeout = 1min) {
        taskWatcher watcher(client, "t1");
        watcher.pollInterval = 1ms;
        watcher.timeout = timeout;
        return watcher.Watch();
    }

    ClientConfigScope config{testing::kPlainOutput};
    FakeClient client;
};

TEST_F(Watcher, CompletedAtTheFirstPollPrintsEverythingOnceAndSucceeds) {
    // Even a task that has already ended goes through one full round, so its status, its
    // executions and its logs are printed before the closing message.
    client.getTask = [](int) {
        auto task = MakeTask("t1", "completed");
        task.PluginExecutions = {MakeExecution("web", "start", "completed")};
        return task;
    };
    // The DEBUG entry is left out by the configured log level. The closing line of 70 dashes
    // appears on success; the failing run in the next test ends without it.
    client.getTaskLogs = [](int) {
        return std::vector<models::LogEntry>{
            logEntry("INFO", "started"), logEntry("DEBUG", "hidden"), logEntry("ERROR", "oops")};
    };
    CaptureStdout out;
    ASSERT_TRUE(watch());
    EXPECT_EQ(out.Text(),
              "ℹ Press Ctrl+C to stop watching (task will continue running in background)\n"
              "ℹ Status: completed\n"
              "ℹ template web (action: start): completed\n"
              "\n"
              "-------------------------------[Task logs]-----------------------------\n"
              "[INFO] 13:05:09 started\n"
              "[ERROR] 13:05:09 oops\n" +
                  std::string(70, '-') +
                  "\n\n"
                  "✓ Task completed successfully!\n");
}

TEST_F(Watcher, ReportsChangesAndExecutionsOnceAndOnlyNewLogEntries) {
    // Round 0 prints the running status and web. In round 1 web has completed, but it was already
    // reported and is not printed again, while db now has a status and appears with its error.
    // Round 2 brings the failed task status, which ends the watch.
    client.getTask = [](int call) {
        auto task = MakeTask("t1", call < 2 ? "running" : "failed");
        task.PluginExecutions = {
            MakeExecution("web", "start", call == 0 ? "running" : "completed"),
            MakeExecution("db", "start", call == 0 ? "" : "failed", call == 0 ? "" : "disk full")};
        return task;
    };
    client.getTaskLogs = [](int call) -> base::Result<std::vector<models::LogEntry>> {
        // A failed log request is neither printed nor fatal, in contrast to a failed task request.
        // The watcher keeps its place, so "one" is not repeated later.
        if (call == 1) {
            return base::Error("log request failed");
        }
        std::vector<models::LogEntry> logs = {logEntry("INFO", "one")};
        if (call >= 2) {
            // This entry first shows up in the round that ends the task. Logs are therefore still
            // fetched and printed before the final error line.
            logs.push_back(logEntry("WARN", "two"));
        }
        return logs;
    };
    CaptureStdout out;
    auto result = watch();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Plugin db failed: disk full");
    EXPECT_EQ(out.Text(),
              "ℹ Press Ctrl+C to stop watching (task will continue running in background)\n"
              "ℹ Status: running\n"
              "ℹ template web (action: start): running\n"
              "\n"
              "-------------------------------[Task logs]-----------------------------\n"
              "[INFO] 13:05:09 one\n"
              "ℹ template db (action: start): failed\n"
              "✗   Error: disk full\n"
              "ℹ Status: failed\n"
              "[WARN] 13:05:09 two\n"
              "✗ Plugin db failed: disk full\n");
}

TEST_F(Watcher, EndingsOtherThanCompletion) {
    struct Case {
        std::string name;
        std::function<base::Result<models::Task>(int)> getTask;
        std::chrono::milliseconds timeout;
        std::string error;
        std::string lastLines;
    };
    // Every case ends in an error, but the printed symbol differs: a cross for failures and a
    // warning sign for cancellation and timeout. When the task may still be running, after a
    // failed request or a timeout, a hint on how to check it later follows.
    const Case cases[] = {
        {"failed without error text",
         [](int) { return MakeTask("t1", "failed"); },
         1min,
         "Task execution failed",
         "✗ Task execution failed\n"},
        {"failure text with a percent sign",
         [](int) {
             auto task = MakeTask("t1", "failed");
             // The percent signs must come through unchanged, which would break if the error text
             // were used as a format string.
             task.PluginExecutions = {MakeExecution("web", "start", "failed", "100% disk %s")};
             return task;
         },
         1min,
         "Plugin web failed: 100% disk %s",
         "✗ Plugin web failed: 100% disk %s\n"},
        {"failed with host results: the recap comes before the usual end",
         [](int) {
             auto task = MakeTask("t1", "failed");
             task.PluginExecutions = {MakeExecution(
                 "web", "start", "failed", "ansible execution failed: exit status 2")};
             // Host counts make the recap table appear just before the final error line; cases
             // without them print no table.
             task.PluginExecutions[0].Hosts = {{"h1", {.Ok = 2}}, {"h2", {.Ok = 1, .Failed = 1}}};
             return task;
         },
         1min,
         "Plugin web failed: ansible execution failed: exit status 2",
         "\n"
         "HOST  OK  CHANGED  FAILED  UNREACHABLE  SKIPPED\n"
         "h1    2   0        0       0            0      \n"
         "h2    1   0        1       0            0      \n"
         "Failed hosts: h2\n"
         "✗ Plugin web failed: ansible execution failed: exit status 2\n"},
        {"cancelled",
         [](int) { return MakeTask("t1", "cancelled"); },
         1min,
         "task execution was cancelled",
         "⚠ Task was cancelled\n"},
        {"status request failed",
         [](int) -> base::Result<models::Task> { return base::Error("connection refused"); },
         1min,
         "failed to get task status: connection refused",
         "✗ Failed to get task status: connection refused\n"
         "ℹ Task is still running in background. Use 'dorvane show --all' to check status "
         "later.\n"},
        {"timed out",
         [](int) { return MakeTask("t1", "running"); },
         0ms,
         "task execution timed out after 0s",
         "⚠ Task execution timed out after 0s\n"
         "ℹ Task is still running in background. Use 'dorvane show --all' to check status.\n"},
    };
    for (const auto& c : cases) {
        // A new fake restarts the call numbers at 0 and drops the callbacks of the previous case.
        client = FakeClient{};
        client.getTask = c.getTask;
        CaptureStdout out;
        auto result = watch(c.timeout);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.error) << c.name;
        // Only the tail is compared, because the lines before the ending differ from case to case.
        EXPECT_TRUE(out.Text().ends_with(c.lastLines)) << c.name << ":\n" << out.Text();
    }
}

TEST_F(Watcher, InterruptStopsWatchingAtTheNextRoundAndRestoresTheHandler) {
    const sighandler_t before = currentSigint();
    // The signals are raised inside the second request, while a round is in progress. That round
    // finishes and the loop stops before a third request, hence the count of 2 below.
    client.getTask = [](int call) {
        if (call == 1) {
            // Two signals while one is queued: the second is dropped, not fatal.
            ::raise(SIGINT);
            ::raise(SIGTERM);
        }
        return MakeTask("t1", "running");
    };
    CaptureStdout out;
    // Stopping on request is a success, although the task itself has not ended.
    ASSERT_TRUE(watch());
    EXPECT_EQ(client.Count("GetTask t1"), 2);
    EXPECT_TRUE(out.Text().ends_with("ℹ Stopping watch (task continues in background)...\n"
                                     "ℹ Task ID: t1\n"
                                     "ℹ Use 'dorvane show --all' to check status later.\n"))
        << out.Text();
    // An interrupt ends only the watching; the task on the server must not be deleted.
    EXPECT_EQ(client.Count("Delete"), 0);
    // The handler is installed just for the duration of Watch. If it stayed, Ctrl+C would no
    // longer act as before in the rest of the process.
    EXPECT_EQ(currentSigint(), before);
}

TEST_F(Watcher, TheStandardTimeoutIsPrintedAsThirtyMinutes) {
    // Built directly, because the fixture's watch() overwrites both values under test.
    taskWatcher watcher(client, "t1");
    EXPECT_EQ(watcher.timeout, std::chrono::minutes{30});
    EXPECT_EQ(watcher.pollInterval, std::chrono::seconds{2});
    EXPECT_EQ(base::Sprintf("%v", std::chrono::nanoseconds(watcher.timeout)), "30m0s");
}

TEST_F(Watcher, LogMessagesAreEscapedUnlessRawWasChosen) {
    client.getTask = [](int) { return MakeTask("t1", "completed"); };
    client.getTaskLogs = [](int) {
        return std::vector<models::LogEntry>{logEntry("INFO", "ok: \x1b[32mhost\x1b[0m")};
    };
    // The fixture's watch() offers no way to choose the message mode, so each pass sets up its own
    // watcher. The mode has to be set before Watch() runs.
    for (const auto messages : {MessageText::Escaped, MessageText::Raw}) {
        taskWatcher watcher(client, "t1");
        watcher.pollInterval = 1ms;
        watcher.messages = messages;
        CaptureStdout out;
        ASSERT_TRUE(watcher.Watch());
        const std::string want = messages == MessageText::Raw
                                     ? "[INFO] 13:05:09 ok: \x1b[32mhost\x1b[0m\n"
                                     : "[INFO] 13:05:09 ok: \\x1b[32mhost\\x1b[0m\n";
        EXPECT_NE(out.Text().find(want), std::string::npos) << out.Text();
    }
}

} // namespace
} // namespace dorvane::cli
