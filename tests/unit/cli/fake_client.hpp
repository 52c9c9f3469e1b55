/*
 * Replaces the server, standard input and the user's configuration for command tests. A test fills
 * the result fields of the fake client, passes it to the code under test as an APIClient, then
 * inspects the recorded calls directly or through Count. Several operations cannot be scripted and
 * answer with an error through unexpected(). The two scope classes change process-wide state,
 * namely the buffer of std::cin, HOME and the loaded configuration, and undo it in their
 * destructors, so their lifetime must enclose the code that depends on them.
 */
#pragma once

// A scripted APIClient for the command tests: each operation the commands use
// answers from a field (or a function, where answers change between calls)
// and records its call as "Operation arg...", so tests check effects and
// request counts.

#include "cli/client.hpp"
#include "cli/client_config.hpp"
#include "support/capture_stdout.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace dorvane::cli::testing {

inline models::Task MakeTask(std::string id, std::string status, std::string scenarioID = "") {
    models::Task task;
    task.ID = std::move(id);
    task.Status = std::move(status);
    task.ScenarioID = std::move(scenarioID);
    return task;
}

inline models::PluginExecution
MakeExecution(std::string name, std::string action, std::string status, std::string error = "") {
    models::PluginExecution execution;
    execution.Name = std::move(name);
    execution.Action = std::move(action);
    execution.Status = std::move(status);
    // With no error text the field keeps its default instead of being assigned an empty string.
    if (!error.empty()) {
        execution.Error = std::move(error);
    }
    return execution;
}

class FakeClient : public APIClient {
public:
    // One list for all operations, so a test can also check the order between different ones, such
    // as CreateTask before ExecuteTask.
    std::vector<std::string> calls;

    // The argument is the zero-based number of the call, so a function can answer "running" for 0
    // and "finished" for 1. Left unset, GetTask counts as an unexpected call.
    std::function<base::Result<models::Task>(int call)> getTask;
    // Numbered separately from getTask. Left unset, GetTaskLogs answers with a default-constructed
    // result and is not treated as unexpected.
    std::function<base::Result<std::vector<models::LogEntry>>(int call)> getTaskLogs;
    base::Result<std::vector<models::Task>> tasks = std::vector<models::Task>{};
    // Keyed by task ID. An entry can itself hold an error, while an ID with no entry answers "task
    // not found".
    std::map<std::string, base::Result<models::DisplayInfo>> displays;
    std::map<std::string, base::Result<models::Scenario>> scenarios;
    // This and pluginTaskID default to the same ID, so a scenario and a plugin deployment both go
    // on to "ExecuteTask t1" unless a test changes them.
    base::Result<models::Task> createdTask = MakeTask("t1", "pending");
    base::Result<std::string> pluginTaskID = std::string("t1");
    // A default Status is a success, so tests set this only to make the start fail.
    base::Status executeResult;
    base::Result<std::pair<std::string, std::string>> cancelResult;
    base::Status deleteResult;
    base::Result<std::int64_t> deletedCount = std::int64_t{0};

    base::Status AddRepo(const models::RepoSource& source) override {
        calls.push_back("AddRepo " + source.ID);
        return {};
    }
    base::Result<models::Scenario> CreateScenario(const std::string&) override {
        return unexpected("CreateScenario");
    }
    base::Result<models::Task> CreateTask(const std::string& scenarioID,
                                          const base::Value& parameters,
                                          bool forceUpdate) override {
        // The parameters are recorded as their JSON dump and the flag as a word, giving for
        // example "CreateTask web {} force". Tests compare these strings exactly, so a change of
        // format breaks them.
        calls.push_back("CreateTask " + scenarioID + " " + parameters.dump() + " " +
                        (forceUpdate ? "force" : "noforce"));
        // The field is returned by copy and stays as set, so repeated calls get the same answer.
        return createdTask;
    }
    base::Result<std::int64_t> DeleteAllTasks(bool force) override {
        calls.push_back(std::string("DeleteAllTasks ") + (force ? "force" : "noforce"));
        return deletedCount;
    }
    base::Status DeleteRepo(const std::string& id) override {
        calls.push_back("DeleteRepo " + id);
        return {};
    }
    base::Status DeleteScenario(const std::string&) override {
        return unexpected("DeleteScenario");
    }
    base::Status DeleteTask(const std::string& id, bool force) override {
        calls.push_back("DeleteTask " + id + " " + (force ? "force" : "noforce"));
        return deleteResult;
    }
    base::Result<std::string> ExecutePlugin(const std::string& name,
                                            const std::string& action,
                                            const base::Value& config,
                                            bool forceUpdate) override {
        calls.push_back("ExecutePlugin " + name + " " + action + " " + config.dump() + " " +
                        (forceUpdate ? "force" : "noforce"));
        return pluginTaskID;
    }
    base::Result<std::pair<std::string, std::string>> CancelTask(const std::string& id) override {
        calls.push_back("CancelTask " + id);
        return cancelResult;
    }
    base::Status ExecuteTask(const std::string& id) override {
        calls.push_back("ExecuteTask " + id);
        return executeResult;
    }
    base::Result<models::DisplayInfo> GetDisplayInfo(const std::string& taskID) override {
        calls.push_back("GetDisplayInfo " + taskID);
        if (auto it = displays.find(taskID); it != displays.end()) {
            return it->second;
        }
        return base::Error("task not found");
    }
    base::Result<std::vector<models::RepoItem>> GetInstalledTemplates() override {
        return unexpected("GetInstalledTemplates");
    }
    base::Result<models::PluginDefinition> GetPlugin(const std::string&) override {
        return unexpected("GetPlugin");
    }
    base::Result<models::Scenario> GetScenario(const std::string& id) override {
        calls.push_back("GetScenario " + id);
        if (auto it = scenarios.find(id); it != scenarios.end()) {
            return it->second;
        }
        return base::Error("scenario not found");
    }
    base::Result<models::Task> GetTask(const std::string& id) override {
        calls.push_back("GetTask " + id);
        // The post-increment passes 0 on the first call. The counter moves only when a function is
        // set.
        return getTask ? getTask(getTaskCalls++) : unexpected("GetTask");
    }
    base::Result<std::vector<models::LogEntry>> GetTaskLogs(const std::string& id) override {
        calls.push_back("GetTaskLogs " + id);
        // The result type is spelled out because a bare {} cannot be an operand of the conditional
        // operator.
        return getTaskLogs ? getTaskLogs(getTaskLogsCalls++)
                           : base::Result<std::vector<models::LogEntry>>{};
    }
    base::Result<std::vector<models::PluginInfo>> ListPlugins() override {
        return unexpected("ListPlugins");
    }
    base::Result<std::vector<models::RepoSource>> ListRepos() override {
        return unexpected("ListRepos");
    }
    base::Result<std::vector<models::Scenario>> ListScenarios() override {
        return unexpected("ListScenarios");
    }
    base::Result<std::vector<models::Task>> ListTasks(const std::string& filter) override {
        // An empty filter is recorded with the trailing space, as "ListTasks ".
        calls.push_back("ListTasks " + filter);
        return tasks;
    }
    base::Result<std::vector<models::RepoItem>> SearchTemplates(const std::string&) override {
        return unexpected("SearchTemplates");
    }
    base::Result<std::string> TemplatePull(const std::string&, bool) override {
        return unexpected("TemplatePull");
    }
    base::Result<models::TemplateUpdateResult> TemplateUpdate() override {
        return unexpected("TemplateUpdate");
    }
    base::Status UpdateRepo(const std::string& id, const models::RepoSource&) override {
        // Only the ID is recorded, as in AddRepo, so the contents of the source cannot be checked
        // through the call list.
        calls.push_back("UpdateRepo " + id);
        return {};
    }
    base::Result<models::Scenario> UpdateScenario(const std::string&, const std::string&) override {
        return unexpected("UpdateScenario");
    }
    base::Result<bool> ValidateScenario(const std::string&) override {
        return unexpected("ValidateScenario");
    }

    // Matches the start of the recorded text, not the whole operation name: "GetTask" also counts
    // "GetTaskLogs t1", while "GetTask " with a space does not.
    int Count(const std::string& prefix) const {
        int n = 0;
        for (const auto& call : calls) {
            n += call.starts_with(prefix) ? 1 : 0;
        }
        return n;
    }

private:
    // Records the call before returning the error, so the marked entry upsets an exact comparison
    // of calls even if the command swallows the error. The Error converts to whichever Result or
    // Status the caller returns.
    base::Error unexpected(const std::string& operation) {
        calls.push_back(operation + " (unexpected)");
        return base::Error("unexpected call: " + operation);
    }

    // Two counters keep alternating polls independent: GetTask, GetTaskLogs, GetTask passes 0 and
    // 1 to getTask but 0 to getTaskLogs.
    int getTaskCalls = 0;
    int getTaskLogsCalls = 0;
};

using dorvane::testing::CaptureStdout;

// Feeds `text` to standard input for the life of the object.
class FeedStdin {
public:
    // The initialisers rely on buffer being declared before saved: the string stream must exist
    // before its buffer is installed. The rdbuf call installs it and returns the previous one in
    // the same step.
    explicit FeedStdin(const std::string& text)
        : buffer(text), saved(std::cin.rdbuf(buffer.rdbuf())) {}
    ~FeedStdin() {
        // Has to happen before buffer is destroyed, or std::cin would keep pointing at freed
        // memory.
        std::cin.rdbuf(saved);
        std::cin.clear();
    }
    // A copy would restore the saved buffer a second time, possibly while another feed is active.
    FeedStdin(const FeedStdin&) = delete;
    FeedStdin& operator=(const FeedStdin&) = delete;

private:
    std::istringstream buffer;
    std::streambuf* saved;
};

// Loads a client configuration of `yaml` (with HOME in a fresh folder, so no
// user file interferes) for the life of the object; the defaults come back
// afterwards.
class ClientConfigScope {
public:
    explicit ClientConfigScope(const std::string& yaml) {
        if (const char* value = std::getenv("HOME")) {
            // Copied into a string because the pointer from getenv may become invalid once setenv
            // changes the variable.
            savedHome = value;
        }
        ::setenv("HOME", dir.path().c_str(), 1);
        const auto file = dir.Write("client.yaml", yaml);
        // A constructor cannot return an error or use the ASSERT macros, so a bad configuration is
        // reported as a non-fatal failure and the test carries on.
        if (auto loaded = InitConfig(file.string()); !loaded) {
            ADD_FAILURE() << loaded.error().message();
        }
    }
    ~ClientConfigScope() {
        // Members are destroyed after this body, so HOME no longer names the temporary folder when
        // that folder goes away.
        if (savedHome) {
            ::setenv("HOME", savedHome->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        // A destructor has no way to report the result, so it is dropped explicitly.
        std::ignore = InitConfig("");
    }
    ClientConfigScope(const ClientConfigScope&) = delete;
    ClientConfigScope& operator=(const ClientConfigScope&) = delete;

    const dorvane::testing::TempDir& Dir() const { return dir; }

private:
    dorvane::testing::TempDir dir;
    // Empty means HOME was not set at all, which the destructor restores by unsetting it; a HOME
    // set to an empty string is kept as a value.
    std::optional<std::string> savedHome;
};

// Plain status lines and log lines, the default level filter.
inline constexpr const char* kPlainOutput = "client:\n  output:\n    color: false\n";

} // namespace dorvane::cli::testing
