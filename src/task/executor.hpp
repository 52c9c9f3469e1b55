#pragma once

// Runs a task: its plugin executions in order, each through the plugin
// manager's action runner, publishing every status change through the task
// manager's update callback and routing each playbook's output into the
// task's log.
//
// Locking: the task record is shared with the task manager's table. Every
// change to it is made under the manager's write lock (`recordLock`); the lock
// is never held while publishing, while calling the plugin manager or while an
// action runs.

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/task.hpp"
#include "plugin/executor.hpp"
#include "plugin/interfaces.hpp"
#include "storage/storage.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

namespace dorvane::task {

using TaskPtr = std::shared_ptr<models::Task>;

// The error of a plugin execution interrupted by a server stop.
inline constexpr const char* kInterruptedError =
    "interrupted: the server stopped while the task was running";

class TaskExecutor {
public:
    virtual ~TaskExecutor() = default;
    [[nodiscard]] virtual base::Status Execute(const TaskPtr& task) = 0;
    [[nodiscard]] virtual base::Status ExecutePlugin(const TaskPtr& task, std::size_t index) = 0;
};

// Publishes a changed task (the task manager's UpdateTask).
using UpdateCallback = std::function<base::Status(const models::Task&)>;

class TaskExecutorImpl final : public TaskExecutor {
public:
    // `store` may be null (no task log); `update` may be empty (nothing is
    // published). `recordLock` guards the task records handed to Execute.
    // Cancelling `runs` ends the playbook runs in progress (server shutdown);
    // their steps fail with kInterruptedError.
    TaskExecutorImpl(std::shared_ptr<storage::Storage> store,
                     std::shared_ptr<plugin::PluginManager> plugins,
                     UpdateCallback update,
                     std::shared_mutex& recordLock,
                     base::Context runs = base::Context::Background());

    [[nodiscard]] base::Status Execute(const TaskPtr& task) override;
    [[nodiscard]] base::Status ExecutePlugin(const TaskPtr& task, std::size_t index) override;

private:
    // Applies `change` to the record under the write lock.
    void mutate(const TaskPtr& task, const std::function<void(models::Task&)>& change);
    // Publishes a copy of the record taken under the read lock.
    [[nodiscard]] base::Status publish(const TaskPtr& task);

    std::shared_ptr<storage::Storage> storage;
    std::shared_ptr<plugin::PluginManager> pluginManager;
    UpdateCallback updateTask;
    std::shared_mutex& mu;
    base::Context runs;
};

// The output sink of one task's plugin runs: each Record becomes one INFO
// entry of the task's log. A failure to save is only a warning.
class executorLogSink final : public plugin::ExecutorOutput {
public:
    executorLogSink(std::shared_ptr<storage::Storage> store, std::string task)
        : st(std::move(store)), taskID(std::move(task)) {}
    void Record(const std::string& message, const base::Value& fields) override;

private:
    std::shared_ptr<storage::Storage> st;
    std::string taskID;
};

} // namespace dorvane::task
