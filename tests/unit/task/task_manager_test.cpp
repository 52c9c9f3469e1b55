/*
 * Drives a task manager end to end over a temporary directory, with real file storage and a shell
 * script found first on PATH in the place of ansible-playbook. A typical test creates a task,
 * hands its ID to ExecuteTaskAsync, waits on the returned future and calls WaitForWorkers, then
 * compares the record in the manager's table with the one on disk. Parameters passed at creation
 * reach the script as extra variables and choose whether it fails, sleeps, hangs or reports
 * events. The fixture's start() builds a new manager over the same directory, so calling it again
 * plays a server restart. The script appends one line per run to a shared file, which lets tests
 * prove that a step did or did not start.
 */
#include "base/files.hpp"
#include "models/ambiguous_id_error.hpp"
#include "models/codec.hpp"
#include "plugin/events_callback.hpp"
#include "plugin/manager.hpp"
#include "plugin/plugin_fixture.hpp"
#include "scenario/executor.hpp"
#include "scenario/parser.hpp"
#include "storage/file_storage.hpp"
#include "support/scoped_env.hpp"
#include "task/manager.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

namespace dorvane::task {
namespace {

using testing::MetaYAML;
using testing::PluginArchive;
using namespace std::chrono_literals;

// A stand-in ansible-playbook first on PATH. It prints a line, counts its
// runs, and fails with code 2 when the extra variables ask for it. Asked for
// events, it writes a host result, prints, waits for $STANDIN_GATE and then
// writes the final stats.
constexpr std::string_view kStandIn = R"(#!/bin/sh
echo "stand-in playbook run"
echo run >> "$STANDIN_COUNT"
case "$*" in *'"events":true'*)
  printf '{"event":"host_result","host":"h1","status":"changed"}\n' >> "$DORVANE_EVENTS_FILE"
  echo "changed: [h1]"
  while [ ! -e "$STANDIN_GATE" ]; do sleep 0.05; done
  printf '{"event":"stats","hosts":{"h1":{"ok":1,"changed":1,"rescued":1}}}\n' >> "$DORVANE_EVENTS_FILE";;
esac
case "$*" in *'"fail":true'*) echo "boom" >&2; exit 2;; esac
case "$*" in *'"slow":true'*) sleep 1;; esac
case "$*" in *'"hang":true'*) sleep 600;; esac
exit 0
)";

using dorvane::testing::ScopedEnv;

// Member order matters here. The temporary directory is declared first, so it exists when the two
// environment overrides are built from it, and it is destroyed last, after the manager and the
// storage that work inside it. Moving it below them would break both.
class TaskManagerTest : public ::testing::Test {
protected:
    // The directory with the script goes in front of the existing PATH, so a lookup of
    // ansible-playbook by name finds the script first, while sh, sleep and printf still resolve
    // from the rest. The count file is not created here; it appears with the first run.
    TaskManagerTest()
        : path("PATH", (tmp / "bin").string() + ":" + std::getenv("PATH")),
          count("STANDIN_COUNT", (tmp / "runs").string()) {
        // The execute bits set next are needed because a PATH search passes over a file that
        // cannot be executed. Without them the tests would pick up an installed ansible-playbook,
        // or find none.
        auto script = tmp.Write("bin/ansible-playbook", kStandIn);
        ::chmod(script.c_str(), 0755);
        // Two plugins with different demands: web accepts any configuration, while db lists
        // password under must, so creating a db task without one fails its precheck.
        addPlugin("web", "1.0", "");
        addPlugin("db", "2.0", "settings:\n  must: [password]\n");
        // The first step succeeds and the second makes the script exit with code 2, so a run of
        // this scenario shows both a completed and a failed step.
        tmp.Write("base/template/scenarios/stack-1.yaml",
                  "name: stack\nversion: '1'\ndisplayName: Stack\nplugins:\n"
                  "  - {name: web-1.0, action: deploy}\n"
                  "  - {name: web-1.0, action: deploy, config: {fail: true}}\n");
        // The hang is in the first step, so a test can end the run there and check that the second
        // step was left alone.
        tmp.Write("base/template/scenarios/hang-1.yaml",
                  "name: hang\nversion: '1'\nplugins:\n"
                  "  - {name: web-1.0, action: deploy, config: {hang: true}}\n"
                  "  - {name: web-1.0, action: deploy}\n");
        // No archive is written for ghost. The valid web step comes first on purpose of the check:
        // creation has to look past the first step to refuse this scenario.
        tmp.Write("base/template/scenarios/broken-1.yaml",
                  "name: broken\nversion: '1'\nplugins:\n"
                  "  - {name: web-1.0, action: deploy}\n"
                  "  - {name: ghost-1.0, action: deploy}\n");
        // Must come last in the constructor, since the plugins and scenarios have to be on disk
        // before the managers are built over the directory.
        start();
    }

    // The archive holds generated metadata and a nearly empty playbook. Its content does not
    // matter to these tests, because the script does not read the playbook it is given.
    void addPlugin(const std::string& name, const std::string& version, const std::string& extra) {
        tmp.Write("base/template/plugins/" + name + ".tar.gz",
                  PluginArchive(MetaYAML(name, version, extra), {{"workspace/site.yml", "---\n"}}));
    }

    // Builds storage, plugins, planner and manager in dependency order and replaces the fixture's
    // pointers. Called a second time, it makes the new manager load what the earlier one, or the
    // test through SaveTask, left on disk. The fixture keeps its old manager until the last
    // assignments, so tests that need that one quiet first call StopRuns or reset the pointer. It
    // is a separate void method because gtest's ASSERT macros cannot be used in a constructor.
    void start() {
        auto store = storage::NewFileStorage((tmp / "base").string());
        ASSERT_TRUE(store) << store.error().message();
        storage = std::move(*store);
        auto plugins = plugin::NewPluginManagerWithExtractor(
            (tmp / "base").string(), std::make_shared<archive::DefaultArchiveExtractor>());
        ASSERT_TRUE(plugins) << plugins.error().message();
        auto planner = std::make_shared<scenario::ScenarioExecutorImpl>(
            std::make_shared<scenario::ScenarioParserImpl>(), *plugins);
        auto made = NewTaskManager(*plugins, planner, storage);
        ASSERT_TRUE(made) << made.error().message();
        manager = *made;
        pluginManager = *plugins;
    }

    // Executes the task and blocks until it ends, leaving the status from the future in lastStatus
    // and returning a copy of the record from the table. WaitForWorkers comes before that read
    // because the future can be ready while the worker is still finishing. The checks are EXPECT
    // because ASSERT does not compile in a function that returns a value.
    models::Task run(const models::Task& task) {
        auto future = manager->ExecuteTaskAsync(task.ID);
        EXPECT_TRUE(future) << future.error().message();
        EXPECT_EQ(future->wait_for(30s), std::future_status::ready);
        lastStatus = future->get();
        manager->WaitForWorkers();
        return *manager->GetTask(task.ID);
    }

    // Waits until the stand-in playbook has started `n` runs.
    void waitForRuns(int n) {
        // The count covers the whole test, not the latest task, so a caller with earlier runs
        // behind it has to ask for the old count plus one. A failed ASSERT leaves this helper
        // only; the calling test goes on.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (runs() < n) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the playbook never started";
            std::this_thread::sleep_for(10ms);
        }
    }

    // Each run appends one line, so the number of newlines is the number of starts: "run\nrun\n"
    // gives 2. A file that cannot be read counts as 0, which covers the time before the first run.
    int runs() const {
        auto text = base::ReadFile(tmp / "runs");
        return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
    }

    dorvane::testing::TempDir tmp;
    ScopedEnv path;
    ScopedEnv count;
    std::shared_ptr<storage::Storage> storage;
    std::shared_ptr<TaskManagerImpl> manager;
    // Kept so that a test can swap the executor factory the manager's steps are run with. start()
    // replaces it, so a swapped factory does not carry over to the next manager.
    std::shared_ptr<plugin::PluginManager> pluginManager;
    // What the future of the latest run() delivered, held apart from the returned record so that a
    // test can check that the two agree.
    std::string lastStatus;
};

TEST_F(TaskManagerTest, PluginTaskRunsToCompletionAndLogsTheOutputOnce) {
    auto task = manager->CreateTaskFromPlugin("web", "1.0", "deploy", {{"replicas", 2.0}});
    ASSERT_TRUE(task) << task.error().message();
    // A version 4 UUID written without its dashes has 32 hex digits, and its version digit follows
    // the first groups of 8 and 4, at index 12.
    EXPECT_EQ(task->ID.size(), 32u);
    EXPECT_EQ(task->ID[12], '4');
    EXPECT_EQ(task->Status, "pending");
    EXPECT_EQ(task->ScenarioID, "");

    auto done = run(*task);
    EXPECT_EQ(lastStatus, "completed");
    EXPECT_EQ(done.Status, "completed");
    ASSERT_EQ(done.PluginExecutions.size(), 1u);
    const auto& exec = done.PluginExecutions[0];
    EXPECT_EQ(exec.Status, "completed");
    EXPECT_FALSE(exec.StartTime.IsZero());
    EXPECT_TRUE(exec.EndTime.has_value());
    EXPECT_FALSE(exec.Error.has_value());
    // The test passed only replicas, so this key was added on the way to the run. The value is the
    // literal text with $HOME in it, not an expanded path.
    EXPECT_EQ(exec.Config.value("PersistRootDir", ""), "$HOME/.dorvane");
    // Parameters and the execution's configuration are one map.
    EXPECT_EQ(done.Parameters, exec.Config);

    // The added configuration has to reach the disk as well as the table, or a restart would load
    // a record that differs from the one the run used.
    auto stored = storage->GetTask(task->ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Status, "completed");
    EXPECT_EQ(stored->PluginExecutions[0].Config.value("PersistRootDir", ""), "$HOME/.dorvane");

    // Six characters are enough because a log lookup accepts an ID prefix as long as it matches
    // one task, and there is just one here.
    auto logs = manager->GetTaskLogs(task->ID.substr(0, 6), {});
    ASSERT_TRUE(logs) << logs.error().message();
    ASSERT_EQ(logs->size(), 1u);
    EXPECT_EQ((*logs)[0].Message, "ansible-playbook");
    EXPECT_EQ((*logs)[0].Level, "INFO");
    EXPECT_NE((*logs)[0].Fields.value("output", "").find("stand-in playbook run"),
              std::string::npos);
    EXPECT_FALSE((*logs)[0].Fields.contains("error"));
    // The step's live output file holds what the entry was built from.
    EXPECT_EQ(base::ReadFile(tmp / "base" / "tasks" / task->ID / "output" / "0.log").value_or(""),
              "stand-in playbook run\n");

    // Two checks in one: the call itself must succeed, and the pointer it delivers must not be
    // null. The description is built from the plugin name and version joined by a dash, then the
    // action.
    auto display = manager->GetTaskDisplayInfo(task->ID);
    ASSERT_TRUE(display && *display);
    EXPECT_EQ((*display)->Kind, "plugin");
    EXPECT_EQ((*display)->Description, "Direct plugin execution: web-1.0 with action deploy");
}

TEST_F(TaskManagerTest, HostCountsShowWhileTheStepRunsAndAreSavedWithItsEnd) {
    ASSERT_TRUE(plugin::InstallEventsCallback(tmp / "base" / "runtime"));
    // The gate file does not exist yet, and the script polls for it after writing the first host
    // result. That holds the step open between its two events for as long as the test needs.
    ScopedEnv gate("STANDIN_GATE", (tmp / "gate").string());
    auto task = manager->CreateTaskFromPlugin("web", "1.0", "deploy", {{"events", true}});
    ASSERT_TRUE(task) << task.error().message();
    auto future = manager->ExecuteTaskAsync(task->ID);
    ASSERT_TRUE(future) << future.error().message();

    // Polls the manager's table, not the disk, until the first event has been taken in. The
    // deadline is checked before each sleep, so a step that reports no hosts fails the test
    // instead of looping forever.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    models::Task live;
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no host counts while running";
        std::this_thread::sleep_for(10ms);
        live = *manager->GetTask(task->ID);
    } while (live.PluginExecutions[0].Hosts.empty());
    // One host result with status changed counts twice, once as ok and once as changed. The
    // rescued count is still 0 because it is only in the stats event, which the script has not
    // written yet.
    EXPECT_EQ(live.Status, "running");
    EXPECT_EQ(live.PluginExecutions[0].Hosts,
              (std::map<std::string, models::HostCounts>{{"h1", {.Ok = 1, .Changed = 1}}}));

    // Creating the file lets the script leave its loop, write the stats and exit.
    tmp.Write("gate", "");
    ASSERT_EQ(future->wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future->get(), "completed");
    manager->WaitForWorkers();
    // The final stats replace the live counts and are not added to them: ok was 1 while running
    // and the stats say 1, so a sum would give 2 here.
    const std::map<std::string, models::HostCounts> final{
        {"h1", {.Ok = 1, .Changed = 1, .Rescued = 1}}};
    EXPECT_EQ(manager->GetTask(task->ID)->PluginExecutions[0].Hosts, final);
    EXPECT_EQ(storage->GetTask(task->ID)->PluginExecutions[0].Hosts, final);
}

// Step executors that throw instead of returning.
class ThrowingExecutor : public plugin::CancelableStepExecutor {
public:
    explicit ThrowingExecutor(std::function<void()> thrower) : raise(std::move(thrower)) {}
    // The outcome after the call is reached only if the function returns normally, and then it is
    // an empty one. The context is ignored, so this executor does not react to cancellation or a
    // time limit.
    plugin::ExecutionOutcome
    ExecuteWithContext(const base::Context&, const models::Action&, const base::Value&) override {
        raise();
        return {};
    }
    void SetExecutorLog(std::shared_ptr<plugin::ExecutorOutput>) override {}

private:
    std::function<void()> raise;
};

// Installed through SetExecutorFactory, it ignores the name it is asked for and gives the caller a
// new executor holding its own copy of the function. The step therefore reaches the throw without
// starting a playbook.
class ThrowingFactory : public plugin::ExecutorFactory {
public:
    explicit ThrowingFactory(std::function<void()> thrower) : raise(std::move(thrower)) {}
    base::Result<std::shared_ptr<plugin::CancelableStepExecutor>>
    CreateExecutor(const std::string&) override {
        return std::make_shared<ThrowingExecutor>(raise);
    }

private:
    std::function<void()> raise;
};

// Whatever a run throws, the task fails with the reason on its saved record,
// and the manager goes on running tasks.
TEST_F(TaskManagerTest, AnExceptionInARunFailsTheTaskAndNothingElse) {
    struct Case {
        std::function<void()> raise;
        std::string error;
    };
    // Three kinds of throw that need different handling: an allocation failure, an ordinary
    // exception whose what() text is kept, and an int, which is no std::exception and has no text
    // to report.
    const std::vector<Case> cases = {
        {[] { throw std::bad_alloc(); }, "internal error: std::bad_alloc"},
        {[] { throw std::runtime_error("boom"); }, "internal error: boom"},
        {[] { throw 42; }, "internal error: unknown exception"},
    };
    // One task serves the three cases, which also shows that a failed task may be run again and
    // that each new error takes the place of the one before.
    auto task = manager->CreateTask("stack", {});
    ASSERT_TRUE(task) << task.error().message();
    for (const auto& c : cases) {
        pluginManager->Actions()->SetExecutorFactory(std::make_shared<ThrowingFactory>(c.raise));
        auto failed = run(*task);
        EXPECT_EQ(lastStatus, "failed");
        EXPECT_EQ(failed.Status, "failed");
        EXPECT_EQ(failed.PluginExecutions[0].Status, "failed");
        EXPECT_EQ(failed.PluginExecutions[0].Error.value_or(""), c.error);
        EXPECT_TRUE(failed.PluginExecutions[0].EndTime.has_value());
        // The throw ends the run at the first step, so the second keeps the status it was created
        // with.
        EXPECT_EQ(failed.PluginExecutions[1].Status, "pending");
        auto stored = storage->GetTask(task->ID);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->Status, "failed");
        EXPECT_EQ(stored->PluginExecutions[0].Error.value_or(""), c.error);
    }
    // With the normal factory back, a fresh task has to complete on the same manager. This proves
    // that the earlier exceptions left its workers usable.
    pluginManager->Actions()->SetExecutorFactory(
        std::make_shared<plugin::DefaultExecutorFactory>());
    auto single = manager->CreateTaskFromPlugin("web", "1.0", "deploy", {});
    ASSERT_TRUE(single);
    EXPECT_EQ(run(*single).Status, "completed");
}

TEST_F(TaskManagerTest, ScenarioStopsAtTheFirstFailingStepAndRunsAgainFromTheStart) {
    // The scenario is found by its bare name, and the task records that name as its scenario ID.
    auto task = manager->CreateTask("stack", {{"region", "eu"}});
    ASSERT_TRUE(task) << task.error().message();
    EXPECT_EQ(task->ScenarioID, "stack");
    ASSERT_EQ(task->PluginExecutions.size(), 2u);

    auto failed = run(*task);
    EXPECT_EQ(lastStatus, "failed");
    EXPECT_EQ(failed.Status, "failed");
    EXPECT_EQ(failed.PluginExecutions[0].Status, "completed");
    EXPECT_EQ(failed.PluginExecutions[1].Status, "failed");
    ASSERT_TRUE(failed.PluginExecutions[1].Error);
    // Only the prefix is compared, as the text after it comes from the failing command. The action
    // appears with a capital letter although the scenario writes it in lower case.
    EXPECT_TRUE(failed.PluginExecutions[1].Error->starts_with("action Deploy failed: "))
        << *failed.PluginExecutions[1].Error;
    EXPECT_EQ(runs(), 2);

    auto logs = manager->GetTaskLogs(task->ID, {});
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->size(), 2u);
    EXPECT_FALSE((*logs)[0].Fields.contains("error"));
    // The code is the script's own "exit 2", kept in the log entry of the step that failed. The
    // entry before it belongs to the step that succeeded and has no error field.
    EXPECT_EQ((*logs)[1].Fields.value("error", ""), "exit status 2");

    // Running it again starts at the first step.
    run(*task);
    // Two runs before and two more now make 4. Resuming at the failed step would have given 3.
    EXPECT_EQ(runs(), 4);
}

TEST_F(TaskManagerTest, RerunClearsTheErrorOfAStepThatNowSucceeds) {
    auto task = manager->CreateTaskFromPlugin("web", "1.0", "deploy", {{"fail", true}});
    ASSERT_TRUE(task);
    auto failed = run(*task);
    ASSERT_TRUE(failed.PluginExecutions[0].Error);

    // The same record, repaired: the next run succeeds and shows no stale error.
    auto repaired = failed;
    // A plugin task shows one map both as the step's configuration and as the task's parameters,
    // so the repair changes both copies. Changing just one would save a record whose halves
    // disagree.
    repaired.PluginExecutions[0].Config["fail"] = false;
    repaired.Parameters["fail"] = false;
    ASSERT_TRUE(manager->UpdateTask(repaired));
    auto done = run(repaired);
    EXPECT_EQ(done.Status, "completed");
    EXPECT_FALSE(done.PluginExecutions[0].Error.has_value());
}

// A step is looked up and injected once per run: one injection trace, and
// the playbook gets the injected configuration.
TEST_F(TaskManagerTest, StepIsInjectedOncePerRun) {
    auto task = manager->CreateTaskFromPlugin("db", "2.0", "deploy", {{"password", "pw"}});
    ASSERT_TRUE(task) << task.error().message();
    // Capturing starts after the task exists, so anything logged while creating and checking it
    // stays out of the counts below.
    dorvane::testing::CapturedLog logs{"json"};
    auto done = run(*task);
    EXPECT_EQ(done.Status, "completed");
    EXPECT_EQ(logs.With("Plugin configuration injection trace").size(), 1u);
    EXPECT_EQ(logs.With("Extracting plugin to task workspace").size(), 1u);
}

TEST_F(TaskManagerTest, CreationChecksEveryStepBeforeStoringAnything) {
    struct Case {
        std::function<base::Result<models::Task>()> create;
        std::string error;
    };
    // The calls are wrapped in lambdas so that each runs inside the loop, next to its check. The
    // last case also lacks a password, yet the answer is that the plugin was not found: the lookup
    // of name and version comes before the configuration check.
    const std::vector<Case> cases{
        {[&] { return manager->CreateTask("no-such", nullptr); }, "No such template: no-such"},
        {[&] { return manager->CreateTask("broken", nullptr); },
         "failed to create execution plan: plugin ghost-1.0 not found: "
         "plugin ghost pluginVersion 1.0 not found"},
        {[&] { return manager->CreateTaskFromPlugin("db", "2.0", "deploy", nullptr); },
         "plugin db precheck failed: [MUST_FIELDS_MISSING] Missing required configuration "
         "parameters: [password]"},
        {[&] { return manager->CreateTaskFromPlugin("db", "9.9", "deploy", nullptr); },
         "plugin db-9.9 not found: plugin db pluginVersion 9.9 not found"},
    };
    for (const auto& c : cases) {
        auto made = c.create();
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message(), c.error);
    }
    // Disk and table are checked separately, because a refused creation could leave its trace in
    // just one of them.
    auto stored = storage->ListTasks({});
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->empty());
    EXPECT_TRUE(manager->ListTasks({})->empty());
}

TEST_F(TaskManagerTest, ListsFiltersAndOrders) {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto t = manager->CreateTaskFromPlugin("web", "1.0", "deploy", nullptr);
        ASSERT_TRUE(t);
        ids.push_back(t->ID);
        // Gives the tasks creation times that differ, since the checks below depend on ordering by
        // time.
        std::this_thread::sleep_for(2ms);
    }
    // Without an order in the filter, the newest task comes first. The created_at order used below
    // turns that round.
    auto newest = manager->ListTasks({});
    ASSERT_TRUE(newest);
    ASSERT_EQ(newest->size(), 3u);
    EXPECT_EQ(newest->front().ID, ids.back());

    models::TaskFilter oldestFirst;
    oldestFirst.OrderBy = "created_at";
    oldestFirst.Limit = 1; // not applied
    auto oldest = manager->ListTasks(oldestFirst);
    ASSERT_EQ(oldest->size(), 3u);
    EXPECT_EQ(oldest->front().ID, ids.front());

    models::TaskFilter inner;
    // Eight characters from the middle of the ID, starting at index 10, find the task. The list
    // filter thus matches anywhere in an ID, not just at its start.
    inner.TaskID = ids[1].substr(10, 8);
    auto found = manager->ListTasks(inner);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().ID, ids[1]);

    models::TaskFilter byStatus;
    // The three tasks were created but not run, so they are still pending and this filter has
    // nothing to match.
    byStatus.Statuses = {"completed"};
    EXPECT_TRUE(manager->ListTasks(byStatus)->empty());
}

TEST_F(TaskManagerTest, DeletesOnlyTerminalTasksUnlessForced) {
    auto pending = manager->CreateTaskFromPlugin("web", "1.0", "deploy", nullptr);
    auto done1 = manager->CreateTaskFromPlugin("web", "1.0", "deploy", nullptr);
    auto done2 = manager->CreateTaskFromPlugin("web", "1.0", "deploy", nullptr);
    ASSERT_TRUE(pending && done1 && done2);
    run(*done1);
    run(*done2);

    auto refused = manager->DeleteTask(pending->ID);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "cannot delete task with status pending, only completed/failed/cancelled tasks can "
              "be deleted");

    // Without force, the pending task is passed over without an error and the answer counts what
    // was removed: the two that ran, out of three. The directory check below shows that the files
    // go with the record.
    auto deleted = manager->DeleteAllTasks({}, false);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, 2);
    EXPECT_FALSE(base::Stat(tmp / "base" / "tasks" / done1->ID));
    EXPECT_TRUE(manager->GetTask(pending->ID));

    // Force lifts the rule on status, so the same pending task that DeleteTask refused now goes.
    EXPECT_TRUE(manager->ForceDeleteTask(pending->ID));
    auto gone = manager->GetTask(pending->ID);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "task " + pending->ID + " not found");
    EXPECT_EQ(manager->DeleteTask("nope").error().message(), "task nope not found");
}

TEST_F(TaskManagerTest, LogLookupByPrefixReportsAmbiguity) {
    // Two stored tasks whose IDs share a prefix, loaded at start.
    for (const auto& id :
         {"aaaa0000000040000000000000000001", "aaaa0000000040000000000000000002"}) {
        models::Task t;
        t.ID = id;
        t.Status = "completed";
        ASSERT_TRUE(storage->SaveTask(t));
    }
    // SaveTask changed the disk only. The running manager does not have these tasks in its table,
    // so a new one has to load them.
    start();
    auto ambiguous = manager->GetTaskLogs("aaaa", {});
    ASSERT_FALSE(ambiguous);
    const auto* payload = ambiguous.error().As<models::AmbiguousIDError>();
    ASSERT_NE(payload, nullptr);
    // The error carries the matching tasks as data, so a caller can list the choices without
    // parsing the message.
    ASSERT_EQ(payload->Matches.size(), 2u);
    EXPECT_EQ(payload->Matches[0].ID, "aaaa0000000040000000000000000001");
    EXPECT_EQ(payload->Matches[1].Kind, "task");
    // A complete ID still finds its own task although the other one shares a long prefix with it.
    EXPECT_TRUE(manager->GetTaskLogs("aaaa0000000040000000000000000002", {}));
    EXPECT_EQ(manager->GetTaskLogs("zz", {}).error().message(), "task zz not found");
}

TEST_F(TaskManagerTest, TaskLeftRunningByAStoppedServerLoadsAsFailed) {
    // Stored step statuses before the restart, and what they load as. The
    // executor saves a step only when it ends, so a server killed during the
    // second step leaves it "pending" on disk, not "running".
    struct Case {
        std::string id;
        std::vector<std::string> stored;
        std::vector<std::string> loaded;
    };
    // The rule on loading is that the first step that is not completed becomes failed and the
    // later ones stay as they were. In the second case step 0 had ended, so step 1 takes the
    // failure and step 2 remains pending.
    const std::vector<Case> cases = {
        {"bbbb0000000040000000000000000001", {"completed", "running"}, {"completed", "failed"}},
        {"bbbb0000000040000000000000000002",
         {"completed", "pending", "pending"},
         {"completed", "failed", "pending"}},
        {"bbbb0000000040000000000000000003", {"pending"}, {"failed"}},
    };
    for (const auto& c : cases) {
        models::Task t;
        t.ID = c.id;
        t.Status = "running";
        for (const auto& status : c.stored) {
            models::PluginExecution exec;
            exec.Name = "web";
            exec.Status = status;
            t.PluginExecutions.push_back(exec);
        }
        ASSERT_TRUE(storage->SaveTask(t));
    }
    start();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The table and the disk have to agree, which means that the corrected record is written
        // back on loading and not just held in memory.
        for (const auto& loaded : {*manager->GetTask(c.id), *storage->GetTask(c.id)}) {
            EXPECT_EQ(loaded.Status, "failed");
            ASSERT_EQ(loaded.PluginExecutions.size(), c.loaded.size());
            for (std::size_t i = 0; i < c.loaded.size(); ++i) {
                const auto& exec = loaded.PluginExecutions[i];
                EXPECT_EQ(exec.Status, c.loaded[i]) << i;
                // Only the step that was cut off gets an error and an end time. Completed steps
                // were stored without an end time here and must not be given one.
                const bool cut = c.loaded[i] == "failed";
                EXPECT_EQ(exec.Error.value_or(""), cut ? kInterruptedError : "") << i;
                EXPECT_EQ(exec.EndTime.has_value(), cut) << i;
            }
        }
        // Deletion without force works because the task was loaded as failed, which is a finished
        // status. Left as running, it would be refused.
        EXPECT_TRUE(manager->DeleteTask(c.id));
    }
}

// Shutdown ends a playbook that is still running rather than leaving it
// deploying after the server is gone, and the task is saved as interrupted.
TEST_F(TaskManagerTest, StopRunsEndsRunningPlaybooksAndSavesTheTaskAsInterrupted) {
    auto task = manager->CreateTaskFromPlugin("web", "1.0", "deploy", {{"hang", true}});
    ASSERT_TRUE(task);
    auto done = manager->ExecuteTaskAsync(task->ID);
    ASSERT_TRUE(done);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The count file appears when the script starts, so the shutdown below meets a live playbook
    // and not a task that has yet to begin.
    while (!std::filesystem::exists(tmp / "runs")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the playbook never started";
        std::this_thread::sleep_for(20ms);
    }
    // StopRuns has to return with the run over and its result delivered, hence the zero wait on
    // the future after it. The script would sleep for 600 seconds, so a return within the limit
    // means that it was ended. Shutdown yields failed with the interrupted error, not cancelled.
    manager->StopRuns(120s);
    ASSERT_EQ(done->wait_for(0s), std::future_status::ready);
    EXPECT_EQ(done->get(), "failed");
    for (const auto& stored : {*manager->GetTask(task->ID), *storage->GetTask(task->ID)}) {
        EXPECT_EQ(stored.Status, "failed");
        EXPECT_EQ(stored.PluginExecutions[0].Status, "failed");
        EXPECT_EQ(stored.PluginExecutions[0].Error.value_or(""), kInterruptedError);
    }
}

// --- cancel, time limits, forced deletion -----------------------------------

// The record after a cancel, in the table and on disk: the task cancelled,
// the running step cancelled with its end, later steps still pending.
TEST_F(TaskManagerTest, CancelOfARunningTaskEndsTheRunningStepAndKeepsLaterStepsPending) {
    // Found by name and version here, where other tests use the bare scenario name.
    auto task = manager->CreateTask("hang-1", nullptr);
    ASSERT_TRUE(task) << task.error().message();
    auto done = manager->ExecuteTaskAsync(task->ID);
    ASSERT_TRUE(done);
    // Cancelling before the script has started could leave the first step pending, and the checks
    // below expect it to be cancelled while running.
    waitForRuns(1);

    auto cancelled = manager->CancelTask(task->ID.substr(0, 8));
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    EXPECT_EQ(cancelled->ID, task->ID);
    EXPECT_EQ(cancelled->Status, "cancelled");
    // The answer comes once the run has ended and its record is saved; the
    // worker hands its status to the future right after that.
    ASSERT_EQ(done->wait_for(30s), std::future_status::ready);
    EXPECT_EQ(done->get(), "cancelled");
    for (const auto& stored : {*manager->GetTask(task->ID), *storage->GetTask(task->ID)}) {
        EXPECT_EQ(stored.Status, "cancelled");
        ASSERT_EQ(stored.PluginExecutions.size(), 2u);
        EXPECT_EQ(stored.PluginExecutions[0].Status, "cancelled");
        EXPECT_EQ(stored.PluginExecutions[0].Error.value_or(""), kCancelledError);
        EXPECT_TRUE(stored.PluginExecutions[0].EndTime.has_value());
        EXPECT_EQ(stored.PluginExecutions[1].Status, "pending");
        EXPECT_FALSE(stored.PluginExecutions[1].EndTime.has_value());
    }
    // Still one start, so the cancel did not let the run move on to its second step. The run
    // record is gone as well, which matters because a later start would act on one it found.
    EXPECT_EQ(runs(), 1);
    EXPECT_FALSE(std::filesystem::exists(tmp / "base/tasks" / task->ID / "run.json"));
    // The playbook's partial output is kept.
    auto logs = manager->GetTaskLogs(task->ID, {});
    ASSERT_TRUE(logs && logs->size() == 1u);
    EXPECT_NE((*logs)[0].Fields.value("output", "").find("stand-in playbook run"),
              std::string::npos);
}

TEST_F(TaskManagerTest, CancelOfPendingTerminalAndUnknownTasks) {
    auto pending = manager->CreateTaskFromPlugin("web", "1.0", "deploy", nullptr);
    ASSERT_TRUE(pending);
    auto cancelled = manager->CancelTask(pending->ID);
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    EXPECT_EQ(cancelled->Status, "cancelled");
    EXPECT_EQ(storage->GetTask(pending->ID)->Status, "cancelled");
    // Cancelling a task that has not run changes the task alone. Its step did not begin, so it is
    // not marked as cancelled.
    EXPECT_EQ(storage->GetTask(pending->ID)->PluginExecutions[0].Status, "pending");

    auto completed = manager->CreateTaskFromPlugin("web", "1.0", "deploy", nullptr);
    ASSERT_TRUE(completed);
    ASSERT_EQ(run(*completed).Status, "completed");

    // Both tasks are finished by now, one by the cancel above and one by completing. A further
    // cancel is refused and must leave the stored status as it was.
    for (const auto& [id, status] :
         {std::pair{pending->ID, "cancelled"}, std::pair{completed->ID, "completed"}}) {
        const auto before = *storage->GetTask(id);
        auto refused = manager->CancelTask(id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "task " + id + " is not running");
        // The refusal carries the status the task already has, so a caller can tell a cancelled
        // task from a completed one without a second lookup.
        const auto* state = refused.error().As<TaskNotRunning>();
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->Status, status);
        EXPECT_EQ(storage->GetTask(id)->Status, before.Status);
    }
    auto unknown = manager->CancelTask("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "task nope not found");
    EXPECT_TRUE(unknown.error().Is<base::NotFound>());
    EXPECT_EQ(runs(), 1);
}

// Cancels race each other and the playbook's own end: every run ends with
// one terminal status, the same in the answers, the table and on disk, and
// the step agrees with it.
TEST_F(TaskManagerTest, RacingCancelsLeaveOneConsistentTerminalStatus) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // Even rounds hang (the cancel always wins), odd ones end at once.
        auto task = manager->CreateTaskFromPlugin(
            "web", "1.0", "deploy", base::Value{{"hang", round % 2 == 0}});
        ASSERT_TRUE(task);
        const int before = runs();
        auto done = manager->ExecuteTaskAsync(task->ID);
        ASSERT_TRUE(done);
        if (round % 2 == 0) {
            waitForRuns(before + 1);
        }
        // Sized up front so that each thread writes to an element of its own and the vector does
        // not reallocate under them.
        std::vector<std::string> answers(3);
        std::vector<std::thread> racers;
        for (auto& answer : answers) {
            racers.emplace_back([&] {
                auto outcome = manager->CancelTask(task->ID);
                // Three outcomes end up as one string: the status after a successful cancel, the
                // status in the refusal if the task had ended, or the text of some other error.
                // That last one cannot equal the final status, so it makes the comparison below
                // fail.
                if (outcome) {
                    answer = outcome->Status;
                } else if (const auto* state = outcome.error().As<TaskNotRunning>()) {
                    answer = state->Status;
                } else {
                    answer = outcome.error().message();
                }
            });
        }
        for (auto& t : racers) {
            t.join();
        }
        const std::string final = done->get();
        manager->WaitForWorkers();
        // The script was seen to start and sleeps for 600 seconds, so in these rounds a cancel is
        // the only thing that can end it. In the odd rounds either side may win.
        if (round % 2 == 0) {
            EXPECT_EQ(final, "cancelled");
        }
        const auto stored = *storage->GetTask(task->ID);
        EXPECT_EQ(stored.Status, final);
        EXPECT_EQ(manager->GetTask(task->ID)->Status, final);
        for (const auto& answer : answers) {
            EXPECT_EQ(answer, final);
        }
        const auto& step = stored.PluginExecutions[0].Status;
        if (final == "completed") {
            EXPECT_EQ(step, "completed");
        } else {
            EXPECT_EQ(final, "cancelled");
            // A cancel that arrives before the step begins leaves it pending; one that arrives
            // later marks it cancelled. Both agree with a cancelled task.
            EXPECT_TRUE(step == "cancelled" || step == "pending") << step;
        }
    }
}

TEST_F(TaskManagerTest, TimeLimitFailsTheStepWithTheLimit) {
    auto task = manager->CreateTaskFromPlugin("web", "1.0", "deploy", {{"hang", true}});
    ASSERT_TRUE(task);
    RunOptions options;
    // Far below the script's sleep of 600 seconds, so the limit is what ends the run. The task is
    // then failed and not cancelled, and the error repeats the limit in milliseconds.
    options.timeout = 300ms;
    auto done = manager->ExecuteTaskAsync(task->ID, options);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->wait_for(60s), std::future_status::ready);
    EXPECT_EQ(done->get(), "failed");
    manager->WaitForWorkers();
    const auto stored = *storage->GetTask(task->ID);
    EXPECT_EQ(stored.Status, "failed");
    EXPECT_EQ(stored.PluginExecutions[0].Status, "failed");
    EXPECT_EQ(stored.PluginExecutions[0].Error.value_or(""), "timed out after 300ms");
}

// The run is stopped before the record and directory go, so nothing the run
// writes at its end re-creates the directory.
TEST_F(TaskManagerTest, ForcedDeletionOfARunningTaskStopsItFirst) {
    auto task = manager->CreateTaskFromPlugin("web", "1.0", "deploy", {{"hang", true}});
    ASSERT_TRUE(task);
    auto done = manager->ExecuteTaskAsync(task->ID);
    ASSERT_TRUE(done);
    // The deletion has to meet a live playbook, otherwise there would be no late write to guard
    // against.
    waitForRuns(1);
    ASSERT_TRUE(manager->ForceDeleteTask(task->ID));
    EXPECT_EQ(done->wait_for(30s), std::future_status::ready);
    manager->WaitForWorkers();
    // Looked at after the workers are done, so a directory re-created at the end of the run would
    // show up here.
    EXPECT_FALSE(std::filesystem::exists(tmp / "base/tasks" / task->ID));
    EXPECT_FALSE(manager->GetTask(task->ID));
}

// A server that ended abruptly left a run record: the next one kills what is
// left of that group before it marks the task interrupted.
TEST_F(TaskManagerTest, LoadStopsTheGroupARecordedRunLeftBehind) {
    const pid_t leader = ::fork();
    ASSERT_GE(leader, 0);
    // Parent and child both call setpgid, so the process group exists whichever of them is
    // scheduled first. The child leads the group, and its process ID is therefore the group ID
    // too.
    if (leader == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sleep", "sleep", "60", nullptr);
        ::_exit(127);
    }
    ::setpgid(leader, leader);
    // A process ID can be given out again after its owner ends. The start time and the boot ID
    // stored beside it tie the record to this one process.
    std::optional<std::uint64_t> ticks;
    while (!(ticks = base::ProcessStartTicks(leader))) {
        std::this_thread::sleep_for(1ms);
    }
    models::Task t;
    t.ID = "cccc0000000040000000000000000001";
    t.Status = "running";
    models::PluginExecution exec;
    exec.Name = "web";
    exec.Status = "pending";
    t.PluginExecutions.push_back(exec);
    ASSERT_TRUE(storage->SaveTask(t));
    ASSERT_TRUE(storage->SaveRunRecord(t.ID, {leader, *ticks, base::BootID()}));

    start();
    int status = 0;
    // The killed child stays a zombie until its parent reaps it, and the parent is this test. If
    // loading had not killed it, sleep would end normally after 60 seconds and the signal check
    // would fail.
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The outer result is the success of the lookup and the inner one the record itself, which
    // must be gone once its group has been dealt with.
    EXPECT_FALSE(*storage->GetRunRecord(t.ID));
    EXPECT_EQ(manager->GetTask(t.ID)->PluginExecutions[0].Error.value_or(""), kInterruptedError);
}

TEST_F(TaskManagerTest, RefusesToRunATaskThatIsStillRunning) {
    // The one-second sleep keeps the first run going while the second request is made.
    auto task = manager->CreateTaskFromPlugin("web", "1.0", "deploy", {{"slow", true}});
    ASSERT_TRUE(task);
    auto first = manager->ExecuteTaskAsync(task->ID);
    ASSERT_TRUE(first);
    auto second = manager->ExecuteTaskAsync(task->ID);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "task " + task->ID + " is already running");
    // The execute handler answers "task not found: ..." for the tagged case only.
    EXPECT_FALSE(second.error().Is<base::NotFound>());
    auto unknown = manager->ExecuteTaskAsync("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "task nope not found");
    EXPECT_TRUE(unknown.error().Is<base::NotFound>());
    EXPECT_EQ(first->get(), "completed");
    manager->WaitForWorkers();
    // Only an unfinished run blocks a new one: after the first has ended, the same task is
    // accepted again. The wait that follows lets this extra run end before the fixture is torn
    // down.
    EXPECT_TRUE(manager->ExecuteTaskAsync(task->ID));
    manager->WaitForWorkers();
}

// Many tasks execute while other threads list, read and delete: no crash, no
// lost task, every finished task consistent. Run under ThreadSanitizer too.
TEST_F(TaskManagerTest, ConcurrentExecutionListingAndDeletion) {
    std::vector<models::Task> created;
    for (int i = 0; i < 12; ++i) {
        auto t = manager->CreateTaskFromPlugin("web", "1.0", "deploy", nullptr);
        ASSERT_TRUE(t);
        created.push_back(*t);
    }
    // The tasks are all started before the deleter exists, so it cannot meet one that is still
    // waiting for its ExecuteTaskAsync call.
    std::vector<StatusFuture> futures;
    for (const auto& t : created) {
        auto f = manager->ExecuteTaskAsync(t.ID);
        ASSERT_TRUE(f);
        futures.push_back(std::move(*f));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                auto all = manager->ListTasks({});
                EXPECT_TRUE(all);
                for (const auto& t : *all) {
                    // The task may be deleted between the listing and these reads, so not finding
                    // it is a valid answer and the results are dropped. What counts is that the
                    // calls run alongside the workers.
                    std::ignore = manager->GetTask(t.ID);
                    std::ignore = manager->GetTaskLogs(t.ID, {});
                }
            }
        });
    }
    std::thread deleter([&] {
        while (!stop) {
            // Without force this removes finished tasks and leaves running ones, so it competes
            // with the workers for a record just as they finish with it.
            std::ignore = manager->DeleteAllTasks({}, false);
            std::this_thread::sleep_for(5ms);
        }
    });
    for (auto& f : futures) {
        auto status = f.get();
        EXPECT_TRUE(status == "completed" || status == "failed") << status;
    }
    // Waiting before the flag is set keeps the readers and the deleter busy until the last worker
    // has finished, which is when the final saves and the deletions overlap.
    manager->WaitForWorkers();
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    deleter.join();
    auto remaining = manager->ListTasks({});
    ASSERT_TRUE(remaining);
    // The list may be empty, depending on how far the deleter got. Whatever is left must be in a
    // finished status.
    for (const auto& t : *remaining) {
        EXPECT_TRUE(models::IsTerminalStatus(t.Status)) << t.Status;
    }
}

// The real ansible-playbook runs one step end to end; its output reads back
// from the task log.
TEST(TaskManagerAnsible, RunsARealPlaybook) {
    // Uses no fixture, because that would put the script in front of the installed program on
    // PATH. Machines without ansible-playbook skip the test and do not fail it.
    if (::access("/usr/bin/ansible-playbook", X_OK) != 0) {
        GTEST_SKIP() << "ansible-playbook is not installed";
    }
    dorvane::testing::TempDir tmp;
    tmp.Write("base/template/plugins/hello.tar.gz",
              PluginArchive(MetaYAML("hello", "1.0"),
                            {{"site.yml",
                              "- hosts: all\n  connection: local\n  gather_facts: false\n"
                              "  tasks:\n    - debug: {msg: 'hello from {{ greeting }}'}\n"}}));
    // The home directory and Ansible's local temporary files are moved into the test's own
    // directory, so the run leaves nothing in the user's home.
    ScopedEnv home("HOME", (tmp / "home").string());
    ASSERT_TRUE(base::MakeDirs(tmp / "home", 0700));
    ScopedEnv ansibleTmp("ANSIBLE_LOCAL_TEMP", (tmp / "ansible").string());
    auto store = storage::NewFileStorage((tmp / "base").string());
    ASSERT_TRUE(store);
    std::shared_ptr<storage::Storage> shared = std::move(*store);
    auto plugins = plugin::NewPluginManagerWithExtractor(
        (tmp / "base").string(), std::make_shared<archive::DefaultArchiveExtractor>());
    ASSERT_TRUE(plugins);
    auto planner = std::make_shared<scenario::ScenarioExecutorImpl>(
        std::make_shared<scenario::ScenarioParserImpl>(), *plugins);
    auto manager = NewTaskManager(*plugins, planner, shared);
    ASSERT_TRUE(manager);
    // greeting passes through the task's parameters into the playbook's variables, so its template
    // should print "hello from dorvane", the text looked for in the log.
    auto task = (*manager)->CreateTaskFromPlugin(
        "hello", "1.0", "deploy", {{"targets", "localhost"}, {"greeting", "dorvane"}});
    ASSERT_TRUE(task);
    auto future = (*manager)->ExecuteTaskAsync(task->ID);
    ASSERT_TRUE(future);
    ASSERT_EQ(future->wait_for(120s), std::future_status::ready);
    EXPECT_EQ(future->get(), "completed");
    (*manager)->WaitForWorkers();
    auto logs = (*manager)->GetTaskLogs(task->ID, {});
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->size(), 1u);
    EXPECT_NE((*logs)[0].Fields.value("output", "").find("hello from dorvane"), std::string::npos)
        << (*logs)[0].Fields.value("output", "");
}

TEST_F(TaskManagerTest, VersionChangesWithEveryChangeToTheTableAndOnlyThen) {
    auto version = [&] { return manager->Version().value(); };
    // Atomic because the listener can be called from a worker thread while the test thread reads
    // the count.
    std::atomic<std::uint64_t> heard{0};
    manager->OnChange([&] { ++heard; });
    // Taken after the listener is registered and before the first change, so that the listener's
    // count and the difference in versions cover the same span.
    const std::uint64_t start = version();
    std::uint64_t before = version();
    auto slow = manager->CreateTaskFromPlugin("web", "1.0", "deploy", {{"slow", true}});
    ASSERT_TRUE(slow) << slow.error().message();
    auto pending = manager->CreateTaskFromPlugin("web", "1.0", "deploy", {});
    ASSERT_TRUE(pending) << pending.error().message();
    // Two creations must move the version at least twice. The bound is a minimum, so a creation
    // may account for more than one change.
    EXPECT_GE(version(), before + 2);

    // Reads and refused changes leave it as it is.
    before = version();
    std::ignore = manager->GetTask(pending->ID);
    std::ignore = manager->ListTasks({});
    EXPECT_FALSE(manager->DeleteTask(pending->ID)); // not finished
    EXPECT_FALSE(manager->CancelTask("nonesuch"));
    EXPECT_EQ(version(), before);

    // While a task runs, one version never stands for two states of it.
    std::map<std::uint64_t, std::string> states;
    auto sample = [&] {
        // The version is read before and after the task, and the sample counts only if both agree;
        // otherwise the text could belong to either version. emplace keeps the first text stored
        // for a version, so a later sample under the same number is compared with it.
        const std::uint64_t first = version();
        auto task = manager->GetTask(slow->ID);
        ASSERT_TRUE(task);
        if (version() == first) {
            const std::string text = models::ToJSON(*task);
            auto [it, added] = states.emplace(first, text);
            EXPECT_EQ(it->second, text) << "version " << first;
        }
    };
    auto future = manager->ExecuteTaskAsync(slow->ID);
    ASSERT_TRUE(future) << future.error().message();
    while (future->wait_for(1ms) != std::future_status::ready) {
        sample();
    }
    manager->WaitForWorkers();
    sample();
    EXPECT_GE(states.size(), 2U); // at least running and completed
    EXPECT_EQ(manager->GetTask(slow->ID)->Status, models::kTaskCompleted);

    before = version();
    ASSERT_TRUE(manager->CancelTask(pending->ID));
    EXPECT_GT(version(), before);
    before = version();
    ASSERT_TRUE(manager->DeleteTask(pending->ID));
    EXPECT_GT(version(), before);
    ASSERT_TRUE(manager->CreateTaskFromPlugin("web", "1.0", "deploy", {}));
    before = version();
    // Two tasks are left at this point, the finished slow one and the one just created, since the
    // cancelled one was deleted above. Force is needed because the new one is still pending.
    EXPECT_EQ(manager->DeleteAllTasks({}, true).value_or(0), 2);
    EXPECT_GT(version(), before);
    EXPECT_EQ(heard.load(), version() - start) << "the change listener hears every change";
    // The listener refers to a local variable of this test, so it is removed before that variable
    // goes out of scope.
    manager->OnChange(nullptr);
}

// After a restart the finished tasks are summaries until something needs
// their records: every answer is the one the manager gave while it held them
// whole, the counters agree, and reading, re-running, cancelling and deleting
// them works on the records read then.
TEST_F(TaskManagerTest, RecordsReadOnFirstUseAnswerAndChangeAsHeldOnes) {
    std::vector<std::string> ids;
    // Gives two completed tasks and a failed one, in the order completed, failed, completed. A
    // fourth that has not run follows, so the snapshots cover pending as well.
    for (const bool fail : {false, true, false}) {
        auto task = manager->CreateTaskFromPlugin("web", "1.0", "deploy", {{"fail", fail}});
        ASSERT_TRUE(task);
        ids.push_back(task->ID);
        run(*task);
        std::this_thread::sleep_for(2ms);
    }
    auto pending = manager->CreateTaskFromPlugin("web", "1.0", "deploy", {});
    ASSERT_TRUE(pending);
    ids.push_back(pending->ID);

    // Turns the answers of several read methods into plain strings, so that a single vector
    // comparison checks records, display info, log counts, listing order, a partial visit and the
    // counters together.
    auto snapshot = [&] {
        std::vector<std::string> out;
        for (const auto& id : ids) {
            out.push_back(models::ToJSON(*manager->GetTask(id)));
            out.push_back(models::ToJSON(**manager->GetTaskDisplayInfo(id)));
            out.push_back(std::to_string(manager->GetTaskLogs(id, {})->size()));
        }
        const auto listed = manager->ListTasks({});
        for (const auto& task : listed.value()) {
            out.push_back(models::ToJSON(task));
        }
        std::ignore = manager->VisitTasks(
            {}, 1, 2, [&](const models::Task& task) { out.push_back(models::ToJSON(task)); });
        for (const auto* status : {"pending", "completed", "failed", "cancelled"}) {
            out.push_back(std::to_string(manager->Stats().Count(status)));
        }
        return out;
    };
    // Taken from the manager that ran the tasks. The same calls on the next manager must give
    // equal strings, in the same order.
    const auto held = snapshot();
    manager->StopRuns(1s);
    start();
    EXPECT_EQ(snapshot(), held);

    // A finished task runs again; the others are cancelled and deleted.
    auto again = run(*manager->GetTask(ids[1]));
    EXPECT_EQ(again.Status, "failed");
    // The new run replaces the old result: there is still one step, and the failed counter stays
    // at 1 instead of counting the same task twice.
    EXPECT_EQ(again.PluginExecutions.size(), 1u);
    EXPECT_EQ(manager->Stats().Count("failed"), 1);
    EXPECT_TRUE(manager->CancelTask(ids[3]));
    EXPECT_FALSE(manager->CancelTask(ids[0])); // finished
    ASSERT_TRUE(manager->DeleteTask(ids[0]));
    EXPECT_FALSE(manager->GetTask(ids[0]));
    // Two tasks had completed and one of them was just deleted, which leaves 1. The counters must
    // follow changes to tasks that this manager loaded and did not run itself.
    EXPECT_EQ(manager->Stats().Count("completed"), 1);
    EXPECT_EQ(manager->Stats().Count("cancelled"), 1);

    // The next start reads the changes, from the index or the records.
    manager->StopRuns(1s);
    start();
    // Four tasks less the deleted one. The cancel made before this restart has to be found again
    // in both the record and the counter.
    EXPECT_EQ(manager->ListTasks({})->size(), 3u);
    EXPECT_EQ(manager->GetTask(ids[3])->Status, "cancelled");
    EXPECT_EQ(manager->Stats().Count("cancelled"), 1);
}

// --- admission control ------------------------------------------------------

// With one slot: a second and third execution wait in order, with their place
// in every answer and their order on disk; a cancelled one leaves the queue
// (its request learns "cancelled"), a force-deleted one too, and the end of
// the run starts the next in line.
TEST_F(TaskManagerTest, QueuedTasksWaitForASlotAndLeaveOnCancelOrForcedDeletion) {
    manager->StartAdmission({.maxRunning = 1, .hostExclusive = true}, nullptr);
    std::vector<models::Task> tasks;
    // The first task hangs and so holds the single slot until the test cancels it, which keeps the
    // queue still while its positions are read.
    for (const bool hang : {true, false, false, false}) {
        auto task = manager->CreateTaskFromPlugin("web", "1.0", "deploy", {{"hang", hang}});
        ASSERT_TRUE(task);
        tasks.push_back(*task);
    }
    std::vector<StatusFuture> done;
    for (const auto& task : tasks) {
        auto future = manager->ExecuteTaskAsync(task.ID);
        ASSERT_TRUE(future) << future.error().message();
        done.push_back(std::move(*future));
    }
    waitForRuns(1);
    EXPECT_FALSE(manager->GetTask(tasks[0].ID)->QueuePosition);
    // Task 1 is at place 1 with sequence 2, and task 3 at place 3 with sequence 4. The place
    // shifts as others leave, so it appears in answers only, while the sequence is what the disk
    // keeps.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(manager->GetTask(tasks[i].ID)->QueuePosition, i);
        EXPECT_EQ(storage->GetTask(tasks[i].ID)->QueueSeq, i + 1);
        EXPECT_FALSE(storage->GetTask(tasks[i].ID)->QueuePosition);
    }
    // A task that waits in the queue counts as running for this check, so it cannot be queued
    // twice.
    auto again = manager->ExecuteTaskAsync(tasks[2].ID);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "task " + tasks[2].ID + " is already running");

    auto cancelled = manager->CancelTask(tasks[1].ID);
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    EXPECT_EQ(cancelled->Status, "cancelled");
    // The task did not start, yet its future still has to be completed, or whoever waits on it
    // would block for good. The forced deletion below has to do the same.
    EXPECT_EQ(done[1].get(), "cancelled");
    EXPECT_FALSE(storage->GetTask(tasks[1].ID)->QueueSeq);
    ASSERT_TRUE(manager->ForceDeleteTask(tasks[2].ID));
    EXPECT_EQ(done[2].get(), "cancelled");
    auto listed = manager->ListTasks({});
    ASSERT_TRUE(listed);
    for (const auto& task : *listed) {
        // Task 0 is running, task 1 was cancelled and task 2 is gone, so the last task alone
        // should show a place. It has moved up from 3 to 1.
        EXPECT_EQ(task.QueuePosition.has_value(), task.ID == tasks[3].ID);
    }
    EXPECT_EQ(manager->GetTask(tasks[3].ID)->QueuePosition, 1);

    // Ending the running task frees the slot, and the waiting one starts without a further call.
    ASSERT_TRUE(manager->CancelTask(tasks[0].ID));
    EXPECT_EQ(done[0].get(), "cancelled");
    ASSERT_EQ(done[3].wait_for(30s), std::future_status::ready);
    EXPECT_EQ(done[3].get(), "completed");
    manager->WaitForWorkers();
    // Tasks 0 and 3 started the script. The two that left the queue did not.
    EXPECT_EQ(runs(), 2);
    EXPECT_FALSE(storage->GetTask(tasks[3].ID)->QueueSeq);
    const auto [running, queued] = manager->AdmissionState();
    EXPECT_TRUE(running.empty() && queued.empty());
}

// A server that stops leaves its queue on disk; the next one runs the queued
// tasks in their first order, and new executions go behind them.
TEST_F(TaskManagerTest, AQueueLeftByAStoppedServerRunsInItsOrder) {
    manager->StartAdmission({.maxRunning = 1, .hostExclusive = true}, nullptr);
    auto first = manager->CreateTaskFromPlugin("web", "1.0", "deploy", {{"hang", true}});
    ASSERT_TRUE(first);
    ASSERT_TRUE(manager->ExecuteTaskAsync(first->ID));
    waitForRuns(1);
    std::vector<std::string> queued;
    // Only the first queued task is slow. After the restart it holds the slot for about a second,
    // long enough to read the places of the others.
    for (int i = 0; i < 3; ++i) {
        auto task = manager->CreateTaskFromPlugin("web", "1.0", "deploy", {{"slow", i == 0}});
        ASSERT_TRUE(task);
        ASSERT_TRUE(manager->ExecuteTaskAsync(task->ID));
        queued.push_back(task->ID);
    }
    manager->StopRuns(60s);
    // Drops the fixture's hold on the old manager before a new one is built, so that one manager
    // at a time works on the directory.
    manager.reset();

    start();
    manager->StartAdmission({.maxRunning = 1, .hostExclusive = true}, nullptr);
    // The task that was running at the stop is marked failed and does not go back into the queue;
    // the waiting ones do, from StartAdmission on.
    EXPECT_EQ(manager->GetTask(first->ID)->Status, "failed");
    EXPECT_FALSE(manager->GetTask(queued[0])->QueuePosition); // started at once
    EXPECT_EQ(manager->GetTask(queued[1])->QueuePosition, 1);
    EXPECT_EQ(manager->GetTask(queued[2])->QueuePosition, 2);
    auto late = manager->CreateTaskFromPlugin("web", "1.0", "deploy", nullptr);
    ASSERT_TRUE(late);
    ASSERT_TRUE(manager->ExecuteTaskAsync(late->ID));
    // Two older tasks are still waiting, so the new one takes the third place instead of
    // overtaking them.
    EXPECT_EQ(manager->GetTask(late->ID)->QueuePosition, 3);
    // A later sequence than any stored one, so a second restart keeps the order.
    EXPECT_GT(storage->GetTask(late->ID)->QueueSeq, storage->GetTask(queued[2])->QueueSeq);
    manager->WaitForWorkers();
    for (const auto& id : queued) {
        EXPECT_EQ(manager->GetTask(id)->Status, "completed");
    }
    // One start of the hanging task before the restart, then the three from the queue and the late
    // one: 1 + 3 + 1.
    EXPECT_EQ(runs(), 5);
}

// With admission turned off, a queue left on disk still runs, all at once,
// and the records lose their order.
TEST_F(TaskManagerTest, AQueueLeftOnDiskRunsAtOnceWhenAdmissionIsOff) {
    manager->StartAdmission({.maxRunning = 1, .hostExclusive = true}, nullptr);
    auto first = manager->CreateTaskFromPlugin("web", "1.0", "deploy", {{"hang", true}});
    auto second = manager->CreateTaskFromPlugin("web", "1.0", "deploy", nullptr);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(manager->ExecuteTaskAsync(first->ID));
    waitForRuns(1);
    // The hanging task has the only slot, so this one is accepted but waits, and the stop leaves
    // it queued on disk.
    ASSERT_TRUE(manager->ExecuteTaskAsync(second->ID));
    manager->StopRuns(60s);
    manager.reset();

    start();
    // A maximum of 0 means no limit. The call is still needed, as it is what picks up the tasks
    // left in the queue.
    manager->StartAdmission({.maxRunning = 0, .hostExclusive = true}, nullptr);
    manager->WaitForWorkers();
    EXPECT_EQ(manager->GetTask(second->ID)->Status, "completed");
    // A sequence left on the record would make a later start take the finished task for a queued
    // one.
    EXPECT_FALSE(storage->GetTask(second->ID)->QueueSeq);
    EXPECT_FALSE(manager->GetTask(second->ID)->QueuePosition);
}

} // namespace
} // namespace dorvane::task
