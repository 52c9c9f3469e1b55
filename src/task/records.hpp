#pragma once

// What the task executor needs from the owner of the task records it runs
// (the task manager): every change to a record is made under the owner's
// lock, and published by the owner, which persists it.

#include "base/error.hpp"
#include "models/task.hpp"

#include <functional>
#include <memory>

namespace dorvane::task {

using TaskPtr = std::shared_ptr<models::Task>;

class TaskRecords {
public:
    virtual ~TaskRecords() = default;

    // Calls `read` with the record under the owner's read lock. `read` only
    // copies what it needs; it must not block or call out.
    virtual void Read(const TaskPtr& task,
                      const std::function<void(const models::Task&)>& read) = 0;

    // Applies `change` to the record under the owner's write lock, with the
    // same limits as Read.
    virtual void Mutate(const TaskPtr& task, const std::function<void(models::Task&)>& change) = 0;

    // Persists a copy of the record, taken under the read lock, and replaces
    // the owner's table entry with it. Called without the lock held; the owner
    // takes its lock before the storage's.
    [[nodiscard]] virtual base::Status Publish(const TaskPtr& task) = 0;
};

} // namespace dorvane::task
