// TaskManagerImpl::PruneTasks: the retention of finished tasks.

#include "log/logger.hpp"
#include "task/manager.hpp"

#include <algorithm>
#include <mutex>

namespace dorvane::task {
std::int64_t TaskManagerImpl::PruneTasks(const Retention& retention,
                                         const base::Time& now,
                                         const base::Context& stop) {
    if (!retention.Enabled()) {
        return 0;
    }
    struct Candidate {
        base::Time last;
        std::string id;
    };
    std::vector<Candidate> finished;
    {
        std::shared_lock lock(mu);
        // A task's age is measured from its last activity (its creation or
        // the end of its last step), so one created long ago and run today
        // is kept as a recent one.
        for (const auto& [id, slot] : tasks) {
            if (models::IsTerminalStatus(slot->Status()) && !active.contains(id)) {
                finished.push_back({slot->LastActivity(), id});
            }
        }
    }
    // Oldest first; equal times by ID, so the choice does not depend on the
    // order the table happens to hold.
    std::ranges::sort(finished, [](const Candidate& a, const Candidate& b) {
        return a.last != b.last ? a.last < b.last : a.id < b.id;
    });
    std::size_t drop = 0;
    if (retention.MaxTasks > 0 && finished.size() > static_cast<std::size_t>(retention.MaxTasks)) {
        drop = finished.size() - static_cast<std::size_t>(retention.MaxTasks);
    }
    if (retention.MaxAge.count() > 0) {
        const base::Time cutoff = now.Add(-retention.MaxAge);
        while (drop < finished.size() && finished[drop].last < cutoff) {
            ++drop;
        }
    }

    std::int64_t deleted = 0;
    for (std::size_t i = 0; i < drop && !stop.Cancelled(); ++i) {
        const std::string& id = finished[i].id;
        // The lock is held only to take the record out of the table, so API
        // requests go on between two deletions; once out, nothing can start,
        // cancel or find the task, and its files go without the lock.
        {
            std::unique_lock lock(mu);
            auto it = tasks.find(id);
            if (it == tasks.end() || !models::IsTerminalStatus(it->second->Status()) ||
                active.contains(id)) {
                continue;
            }
            stats.Removed(it->second->Status());
            tasks.erase(it);
            recordCache.Erase(id);
            changedLocked();
        }
        // Everything stored for the task goes at once, its daily log files
        // included.
        if (auto removed = storage->DeleteTask(id); !removed) {
            // The record stays on disk and comes back with the next start,
            // where the next pruning meets it again.
            log::Warn("Failed to delete pruned task from storage",
                      {{"task_id", id}, {"error", removed.error()}});
        }
        ++deleted;
    }
    log::Info("Pruned finished tasks", {{"count", deleted}});
    return deleted;
}

} // namespace dorvane::task
