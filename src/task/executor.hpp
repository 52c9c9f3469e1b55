#pragma once

// Runs a task: its plugin executions in order, each looked up in the plugin
// catalogue, given the built-in key, injected and prechecked once, then run
// through the action runner; every status change is published through the
// task records' owner, and each playbook's output goes into the task's log.
//
// Locking: the task record is shared with the task manager's table. Every
// change to it goes through `TaskRecords`, under the manager's lock; that
// lock is never held while publishing, while calling the plugin catalogue or
// while an action runs.

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/task.hpp"
#include "plugin/action_runner.hpp"
#include "plugin/executor.hpp"
#include "plugin/interfaces.hpp"
#include "storage/storage.hpp"
#include "task/records.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dorvane::task {

// The error of a plugin execution interrupted by a server stop.
inline constexpr const char* kInterruptedError =
    "interrupted: the server stopped while the task was running";
// The error of the plugin execution a cancel request stopped.
inline constexpr const char* kCancelledError = "cancelled by request";

// Payload of the error of a step that a cancel request ended.
struct RunCancelled {};

// What one run of a task may be ended by besides a server stop.
struct RunOptions {
    // Cancelled by a cancel request: the running playbook's process group
    // gets SIGTERM, then SIGKILL after the grace period; no further step
    // starts, and the task ends "cancelled".
    base::Context stop = base::Context::Background();
    // The time limit of each playbook run of this task run; when absent, the
    // action's own or the server's default applies.
    std::optional<std::chrono::milliseconds> timeout;
};

class TaskExecutor {
public:
    virtual ~TaskExecutor() = default;
    // Ends with the record "completed", "failed" or, when `options.stop` was
    // cancelled before the last step ended, "cancelled" (with success).
    [[nodiscard]] virtual base::Status Execute(const TaskPtr& task,
                                               const RunOptions& options = {}) = 0;
    [[nodiscard]] virtual base::Status
    ExecutePlugin(const TaskPtr& task, std::size_t index, const RunOptions& options = {}) = 0;
};

class TaskExecutorImpl final : public TaskExecutor {
public:
    // `store` may be null (no task log). Plugins are looked up in `plugins`
    // and run by `actions`; `records` owns the task records handed to Execute.
    // Cancelling `runs` ends the playbook runs in progress (server shutdown);
    // their steps fail with kInterruptedError.
    TaskExecutorImpl(std::shared_ptr<storage::Storage> store,
                     std::shared_ptr<plugin::PluginManager> plugins,
                     std::shared_ptr<plugin::ActionRunner> actions,
                     TaskRecords& records,
                     base::Context runs = base::Context::Background());

    [[nodiscard]] base::Status Execute(const TaskPtr& task,
                                       const RunOptions& options = {}) override;
    [[nodiscard]] base::Status
    ExecutePlugin(const TaskPtr& task, std::size_t index, const RunOptions& options = {}) override;

    // Fails the task after an exception escaped its run: the running step
    // (or, when none is, the last) gets `what` as its error, the task is
    // failed and saved. Throws nothing.
    void FailCrashedRun(const TaskPtr& task, std::string_view what) noexcept;

private:
    // Runs one step. With `endSavedByCaller`, the end of a step that ends
    // the run (its failure, or the last step's success) is left for the
    // caller to save with the task's own end, in one write; other ends are
    // saved here.
    [[nodiscard]] base::Status runStep(const TaskPtr& task,
                                       std::size_t index,
                                       const RunOptions& options,
                                       bool endSavedByCaller);

    std::shared_ptr<storage::Storage> storage;
    std::shared_ptr<plugin::PluginManager> pluginManager;
    std::shared_ptr<plugin::ActionRunner> actionRunner;
    TaskRecords& records;
    base::Context runs;
};

// The output sink of one task step's plugin runs: each report becomes one
// INFO entry of the task's log. The output goes to the step's output file
// (Layout::TaskStepOutput) while the playbook runs, and the entry is built
// from that file, bounded by the storage's cap. The run's events go beside
// it (Layout::TaskStepEvents), and the per-host counts read from them are
// handed to `onHosts`. A failure to save is only a warning.
class executorLogSink final : public plugin::ExecutorOutput {
public:
    using HostsHandler = std::function<void(const std::map<std::string, models::HostCounts>&)>;

    executorLogSink(std::shared_ptr<storage::Storage> store,
                    std::string task,
                    std::size_t step,
                    HostsHandler hostsHandler = {})
        : st(std::move(store)), taskID(std::move(task)), stepIndex(step),
          onHosts(std::move(hostsHandler)) {}
    void Record(const std::string& message, const base::Value& fields) override;
    std::filesystem::path OutputFile() override;
    void RecordOutputFile(const std::string& message,
                          const base::Value& fields,
                          const std::filesystem::path& outputFile) override;
    // Empty when the storage keeps no output files or lays them out
    // otherwise than storage::Layout.
    std::filesystem::path EventsFile() override;
    void HostResults(const std::map<std::string, models::HostCounts>& hosts) override;

private:
    std::shared_ptr<storage::Storage> st;
    std::string taskID;
    std::size_t stepIndex;
    HostsHandler onHosts;
};

} // namespace dorvane::task
