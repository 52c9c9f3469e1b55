#pragma once

// The persistence seam of the server: tasks with their creation parameters,
// display records, artefacts and logs, and scenarios. FileStorage is the one
// implementation; tests of other modules may substitute a fake.

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "base/value.hpp"
#include "models/log_entry.hpp"
#include "models/scenario.hpp"
#include "models/task.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::storage {

// A scenario as a lookup found it, with what the operator should be told
// about how: when the identifier named no file but a scenario's name, an
// "Info: ..." line (and a "Warning: ..." line when several files carry the
// name), each ending in a newline. Storage prints nothing; the server prints
// these lines on its standard output.
struct FoundScenario {
    models::Scenario Scenario;
    std::vector<std::string> Notices;
};

// What the task table keeps of a stored task whose full record it has not
// read: enough to filter, order, count, queue and prune it.
struct TaskSummary {
    std::string ID;
    models::TaskStatus Status;
    std::string ScenarioID;
    base::Time CreatedAt;
    // The creation or the end of the last step, whichever is later.
    base::Time LastActivity;
    std::optional<std::int64_t> QueueSeq;

    bool operator==(const TaskSummary&) const = default;
};

[[nodiscard]] TaskSummary Summarize(const models::Task& task);

class Storage {
public:
    virtual ~Storage() = default;

    // Removes the task's log files; a task without logs is success.
    [[nodiscard]] virtual base::Status ClearTaskLogs(const std::string& taskID) = 0;
    // The number of tasks ListTasks(`filter`) returns, paging included.
    [[nodiscard]] virtual base::Result<std::int64_t>
    CountTasks(const models::TaskFilter& filter) const = 0;
    // Removes one scenario file found by stem, name or ID prefix. Returns the
    // notices for the operator: one "Info: ..." line (newline included) when
    // the file was found by name or content ID, none when by its stem.
    [[nodiscard]] virtual base::Result<std::vector<std::string>>
    DeleteScenario(const std::string& identifier) = 0;
    // Removes everything stored for the task; an unknown task is success.
    [[nodiscard]] virtual base::Status DeleteTask(const std::string& taskID) = 0;
    [[nodiscard]] virtual base::Status DeleteTaskFile(const std::string& taskID,
                                                      const std::string& name) = 0;
    // No record (and no error) when the task has no display record.
    [[nodiscard]] virtual base::Result<std::optional<models::DisplayInfo>>
    GetDisplayInfo(const std::string& taskID) const = 0;
    // Finds a scenario by file stem, name or ID prefix. An AmbiguousIDError
    // when `identifier` is a prefix of several scenarios.
    [[nodiscard]] virtual base::Result<FoundScenario>
    FindScenario(const std::string& identifier) const = 0;
    [[nodiscard]] virtual base::Result<models::Task> GetTask(const std::string& taskID) const = 0;
    // No map (and no error) when the task has no stored configuration.
    [[nodiscard]] virtual base::Result<std::optional<base::Value>>
    GetTaskConfig(const std::string& taskID) const = 0;
    [[nodiscard]] virtual base::Result<std::string> GetTaskFile(const std::string& taskID,
                                                                const std::string& name) const = 0;
    [[nodiscard]] virtual base::Result<std::vector<models::LogEntry>>
    GetTaskLogs(const std::string& taskID, const models::LogFilter& filter) const = 0;
    // Writes to `fd` the JSON array of what GetTaskLogs(`taskID`, `filter`)
    // returns, each entry as models::WriteJSON writes it, and returns their
    // number. FileStorage does it without holding the entries in memory.
    [[nodiscard]] virtual base::Result<std::int64_t>
    WriteTaskLogsJSON(const std::string& taskID, const models::LogFilter& filter, int fd) const;
    [[nodiscard]] virtual base::Result<std::vector<models::Scenario>> ListScenarios() const = 0;
    [[nodiscard]] virtual base::Result<std::vector<std::string>>
    ListTaskFiles(const std::string& taskID) const = 0;
    [[nodiscard]] virtual base::Result<std::vector<models::Task>>
    ListTasks(const models::TaskFilter& filter) const = 0;
    [[nodiscard]] virtual base::Status SaveDisplayInfo(const std::string& taskID,
                                                       const models::DisplayInfo& info) = 0;
    // Sets the record's `ID` (and an empty `Kind`) before it returns.
    [[nodiscard]] virtual base::Status SaveScenario(models::Scenario& scenario) = 0;
    [[nodiscard]] virtual base::Status SaveTask(const models::Task& task) = 0;
    [[nodiscard]] virtual base::Status SaveTaskConfig(const std::string& taskID,
                                                      const base::Value& config) = 0;
    [[nodiscard]] virtual base::Status
    SaveTaskFile(const std::string& taskID, const std::string& name, std::string_view data) = 0;
    [[nodiscard]] virtual base::Status SaveTaskLog(const std::string& taskID,
                                                   const models::LogEntry& entry) = 0;
    [[nodiscard]] virtual base::Status UpdateScenario(models::Scenario& scenario) = 0;
    [[nodiscard]] virtual base::Status UpdateTask(const models::Task& task) = 0;

    // The file a task step's playbook output goes to while it runs (its
    // directory created), or an empty path when this storage keeps no such
    // files; the caller then hands the output to SaveTaskLog in memory.
    [[nodiscard]] virtual base::Result<std::filesystem::path>
    PrepareTaskStepOutput(const std::string& /*taskID*/, std::size_t /*index*/) {
        return std::filesystem::path();
    }
    // Appends `entry` with the field "output" taken from the file at
    // `outputPath` (bounded as task_logs.hpp describes). Only called with a
    // path PrepareTaskStepOutput gave.
    [[nodiscard]] virtual base::Status
    SaveTaskLogOutput(const std::string& /*taskID*/,
                      const models::LogEntry& /*entry*/,
                      const std::filesystem::path& /*outputPath*/) {
        return base::Error("this storage keeps no output files");
    }
    // The process group of the task's playbook run, kept durably while it
    // runs, so that a server started after an abrupt end can stop what is
    // left of it. Saving needs the task's directory; a task without a record
    // reads as none. A store that keeps no such records ignores them.
    [[nodiscard]] virtual base::Status SaveRunRecord(const std::string& /*taskID*/,
                                                     const base::ProcessGroupRecord& /*record*/) {
        return {};
    }
    [[nodiscard]] virtual base::Result<std::optional<base::ProcessGroupRecord>>
    GetRunRecord(const std::string& /*taskID*/) const {
        return std::optional<base::ProcessGroupRecord>();
    }
    [[nodiscard]] virtual base::Status DeleteRunRecord(const std::string& /*taskID*/) { return {}; }

    // The summaries of every stored task, ordered by ID. FileStorage
    // reads them from its task index, settles the index against the records
    // and from then on keeps it up to date (written in the background; see
    // task_index.hpp); any other store decodes every record.
    [[nodiscard]] virtual base::Result<std::vector<TaskSummary>> ListTaskSummaries();
    // Writes the task index now if it is behind the records.
    virtual void FlushTaskIndex() {}

    // Bytes of task log entries this store has appended since it was made.
    virtual std::uint64_t LogBytesWritten() const { return 0; }
};

} // namespace dorvane::storage
