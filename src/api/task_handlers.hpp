#pragma once

// The task endpoints under /api/v1/tasks. They serve the task manager, and
// ask the template updater (when there is one) to install a scenario before
// a task is created from it.

#include "base/error.hpp"
#include "http/request.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dorvane::models {
struct TaskFilter;
}
namespace dorvane::task {
class TaskManager;
}
namespace dorvane::templates {
class TemplateUpdater;
}

namespace dorvane::api {

class ListingCache;
struct ListingShape;
class TaskStreamHub;

class TaskHandlers {
public:
    // `templateUpdater` may be null. `baseDir` is the storage directory,
    // already expanded.
    TaskHandlers(std::shared_ptr<task::TaskManager> taskManager,
                 std::shared_ptr<templates::TemplateUpdater> templateUpdater,
                 std::string baseDir);
    ~TaskHandlers();

    http::Response handleListTasks(http::Request& r);
    http::Response handleCreateTask(http::Request& r);
    http::Response handleGetTask(http::Request& r);
    http::Response handleDeleteTask(http::Request& r);
    http::Response handleDeleteAllTasks(http::Request& r);
    http::Response handleExecuteTask(http::Request& r);
    http::Response handleCancelTask(http::Request& r);
    http::Response handleGetTaskLogs(http::Request& r);
    http::Response handleGetTaskDisplayInfo(http::Request& r);
    // GET /tasks/:id/stream: Server-Sent Events of the task's progress (see
    // task_stream.hpp), from the start, from `Last-Event-ID`, or from
    // `?step=N&offset=K`.
    http::Response handleTaskStream(http::Request& r);
    // GET /tasks/:id/output?step=N&offset=K: the bytes of step N's live
    // output from offset K, as text/plain.
    http::Response handleGetTaskOutput(http::Request& r);

private:
    // The body of the listing answer for `filter`, paged and extended as
    // `shape` asks; empty when a record has no JSON form.
    [[nodiscard]] base::Result<std::string> encodeListing(const models::TaskFilter& filter,
                                                          const ListingShape& shape);
    // The logs answer written to an unnamed file in `dir`; nothing when the
    // file cannot be made or written, or the lookup fails.
    std::optional<http::Response> logsFromFile(const std::string& id,
                                               const std::filesystem::path& dir);

    std::shared_ptr<task::TaskManager> taskManager;
    std::shared_ptr<templates::TemplateUpdater> templateUpdater;
    std::string baseDir;
    // Names this run in the entity tags of the listing and task answers.
    std::string epoch;
    // Null when the cache is switched off (DORVANE_LISTING_CACHE=off).
    std::unique_ptr<ListingCache> listingCache;
    std::shared_ptr<TaskStreamHub> streamHub;
};

} // namespace dorvane::api
