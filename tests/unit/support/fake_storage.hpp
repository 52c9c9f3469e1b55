/*
 * Answers storage calls from public in-memory maps that a test can fill beforehand and inspect
 * afterwards, while a private list keeps the order of the calls. Operations log themselves before
 * they touch a map, so a call that ends in an error is still listed. Saves and updates write to
 * the same maps that the getters read, so a saved value comes back from the next matching get.
 * Missing items are reported in two ways: scenarios, tasks and task files give a not-found error,
 * while display info, configs and logs give a successful empty answer.
 */
#pragma once

// A storage::Storage kept in memory that records every call ("GetTask t1"),
// so tests of the modules above storage can check what they asked for and
// script what storage answers without a file tree.

#include "base/error.hpp"
#include "base/format.hpp"
#include "storage/storage.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dorvane::testing {

class FakeStorage : public storage::Storage {
public:
    // What the scenario calls answer, by identifier; an identifier not in
    // `Scenarios` is not found. A deleted scenario answers `DeleteNotices`.
    std::map<std::string, storage::FoundScenario> Scenarios;
    std::vector<std::string> DeleteNotices;

    // Keyed by task ID, except that Files is keyed by task ID and then by file name. The maps are
    // independent: an entry in one needs no matching entry in Tasks, so a test can set up logs or
    // files for a task that is not stored.
    std::map<std::string, models::Task> Tasks;
    std::map<std::string, base::Value> Configs;
    std::map<std::string, models::DisplayInfo> Displays;
    std::map<std::string, std::map<std::string, std::string>> Files;
    std::map<std::string, std::vector<models::LogEntry>> Logs;

    // Every call so far, as "<operation> <first argument>".
    std::vector<std::string> Calls() const {
        // The list is copied under the lock, so the caller can go through the result while further
        // calls are being recorded.
        std::lock_guard lock(mu);
        return calls;
    }

    base::Status ClearTaskLogs(const std::string& taskID) override {
        record("ClearTaskLogs", taskID);
        Logs.erase(taskID);
        return {};
    }
    // Counts by running ListTasks, so the count obeys the same filters and the recorded call reads
    // "ListTasks s1", not "CountTasks s1".
    base::Result<std::int64_t> CountTasks(const models::TaskFilter& filter) const override {
        auto tasks = ListTasks(filter);
        if (!tasks) {
            return tasks.error();
        }
        return static_cast<std::int64_t>(tasks->size());
    }
    base::Result<std::vector<std::string>> DeleteScenario(const std::string& identifier) override {
        record("DeleteScenario", identifier);
        if (Scenarios.erase(identifier) == 0) {
            return notFound("scenario", identifier);
        }
        // The notices are returned by copy and stay set, so each later successful deletion answers
        // the same ones.
        return DeleteNotices;
    }
    // Succeeds for an unknown ID too, and removes only the Tasks entry; the task's config, display
    // info, files and logs stay in their maps.
    base::Status DeleteTask(const std::string& taskID) override {
        record("DeleteTask", taskID);
        Tasks.erase(taskID);
        return {};
    }
    base::Status DeleteTaskFile(const std::string& taskID, const std::string& name) override {
        record("DeleteTaskFile", taskID);
        if (Files[taskID].erase(name) == 0) {
            return notFound("task file", name);
        }
        return {};
    }
    base::Result<std::optional<models::DisplayInfo>>
    GetDisplayInfo(const std::string& taskID) const override {
        record("GetDisplayInfo", taskID);
        const auto it = Displays.find(taskID);
        // No stored entry is a success holding nullopt, not an error, so callers have to check
        // both the result and the optional inside it.
        return it == Displays.end() ? std::nullopt : std::optional(it->second);
    }
    base::Result<storage::FoundScenario>
    FindScenario(const std::string& identifier) const override {
        record("FindScenario", identifier);
        const auto it = Scenarios.find(identifier);
        if (it == Scenarios.end()) {
            return notFound("scenario", identifier);
        }
        return it->second;
    }
    base::Result<models::Task> GetTask(const std::string& taskID) const override {
        record("GetTask", taskID);
        const auto it = Tasks.find(taskID);
        if (it == Tasks.end()) {
            return notFound("task", taskID);
        }
        return it->second;
    }
    base::Result<std::optional<base::Value>>
    GetTaskConfig(const std::string& taskID) const override {
        record("GetTaskConfig", taskID);
        const auto it = Configs.find(taskID);
        return it == Configs.end() ? std::nullopt : std::optional(it->second);
    }
    base::Result<std::string> GetTaskFile(const std::string& taskID,
                                          const std::string& name) const override {
        record("GetTaskFile", taskID);
        const auto files = Files.find(taskID);
        if (files == Files.end() || !files->second.contains(name)) {
            return notFound("task file", name);
        }
        return files->second.at(name);
    }
    // The log filter is ignored: the answer is the full list in the order the entries were saved,
    // or an empty list for an unknown task.
    base::Result<std::vector<models::LogEntry>>
    GetTaskLogs(const std::string& taskID, const models::LogFilter&) const override {
        record("GetTaskLogs", taskID);
        const auto it = Logs.find(taskID);
        return it == Logs.end() ? std::vector<models::LogEntry>() : it->second;
    }
    base::Result<std::vector<models::Scenario>> ListScenarios() const override {
        // With no argument to log, the recorded text is "ListScenarios " with a trailing space,
        // which an exact comparison must include.
        record("ListScenarios", "");
        std::vector<models::Scenario> scenarios;
        for (const auto& [identifier, found] : Scenarios) {
            scenarios.push_back(found.Scenario);
        }
        return scenarios;
    }
    base::Result<std::vector<std::string>> ListTaskFiles(const std::string& taskID) const override {
        record("ListTaskFiles", taskID);
        std::vector<std::string> names;
        if (const auto files = Files.find(taskID); files != Files.end()) {
            for (const auto& [name, data] : files->second) {
                names.push_back(name);
            }
        }
        return names;
    }
    // Every stored task that passes the status and scenario filters; no paging.
    base::Result<std::vector<models::Task>>
    ListTasks(const models::TaskFilter& filter) const override {
        // An empty ScenarioID is recorded as "ListTasks " with a trailing space.
        record("ListTasks", filter.ScenarioID);
        std::vector<models::Task> tasks;
        // Results come in order of task ID, since the map is sorted by key, and not in the order
        // of saving.
        for (const auto& [id, task] : Tasks) {
            const bool statusOK =
                filter.Statuses.empty() ||
                std::find(filter.Statuses.begin(), filter.Statuses.end(), task.Status) !=
                    filter.Statuses.end();
            // An empty filter field matches everything, and both conditions must hold. With no
            // statuses and ScenarioID "s1", a task of "s1" passes whatever its status, and one of
            // "s2" is left out.
            if (statusOK && (filter.ScenarioID.empty() || filter.ScenarioID == task.ScenarioID)) {
                tasks.push_back(task);
            }
        }
        return tasks;
    }
    base::Status SaveDisplayInfo(const std::string& taskID,
                                 const models::DisplayInfo& info) override {
        record("SaveDisplayInfo", taskID);
        Displays[taskID] = info;
        return {};
    }
    base::Status SaveScenario(models::Scenario& scenario) override {
        record("SaveScenario", scenario.Name);
        // The key is the ID, or the name when the ID is empty: ID "" with name "login" is stored
        // under "login", but ID "s1" with the same name only under "s1", so FindScenario("login")
        // would not find it. The whole entry is replaced, which resets whatever else a test had
        // put in the FoundScenario. The caller's scenario is left unchanged.
        Scenarios[scenario.ID.empty() ? scenario.Name : scenario.ID] = {scenario, {}};
        return {};
    }
    base::Status SaveTask(const models::Task& task) override {
        record("SaveTask", task.ID);
        Tasks[task.ID] = task;
        return {};
    }
    base::Status SaveTaskConfig(const std::string& taskID, const base::Value& config) override {
        record("SaveTaskConfig", taskID);
        Configs[taskID] = config;
        return {};
    }
    base::Status SaveTaskFile(const std::string& taskID,
                              const std::string& name,
                              std::string_view data) override {
        record("SaveTaskFile", taskID);
        // Creates the task's file map on first use and overwrites a file of the same name. The
        // bytes are copied because a string_view does not own them.
        Files[taskID][name] = std::string(data);
        return {};
    }
    base::Status SaveTaskLog(const std::string& taskID, const models::LogEntry& entry) override {
        record("SaveTaskLog", taskID);
        Logs[taskID].push_back(entry);
        return {};
    }
    // Acts as SaveScenario does apart from the recorded name, so an unknown scenario is added
    // instead of giving not found.
    base::Status UpdateScenario(models::Scenario& scenario) override {
        record("UpdateScenario", scenario.Name);
        Scenarios[scenario.ID.empty() ? scenario.Name : scenario.ID] = {scenario, {}};
        return {};
    }
    // Likewise stores the task whether or not its ID was there before.
    base::Status UpdateTask(const models::Task& task) override {
        record("UpdateTask", task.ID);
        Tasks[task.ID] = task;
        return {};
    }

private:
    void record(const char* operation, const std::string& argument) const {
        std::lock_guard lock(mu);
        calls.push_back(std::string(operation) + " " + argument);
    }

    // Attaches base::NotFound to the error, so the kind of failure travels with it and not just
    // the message, such as "task t1 not found".
    static base::Error notFound(const char* what, const std::string& name) {
        return base::Errorf("%s %s not found", what, name).With(base::NotFound{});
    }

    // Guards `calls` alone. Both are mutable because the const getters record their calls too.
    mutable std::mutex mu;
    mutable std::vector<std::string> calls;
};

} // namespace dorvane::testing
