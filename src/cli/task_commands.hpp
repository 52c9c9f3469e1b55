#pragma once

// The pieces of `show`, `rm` and `logs` that carry rules of their own: the
// display names of the task table, the creation time text, the deletions with
// their counts and prompts, and the yes/no prompt.

#include "base/error.hpp"
#include "base/time.hpp"
#include "cli/client.hpp"
#include "models/task.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dorvane::cli {

// One row of the `show` table.
struct taskItem {
    std::string ID;
    std::string Status;
    std::string Name; // display name, in full
    std::string PluginVersion;
    std::string CreatedAt;
};

// "2024-01-31 13:05:09" in the offset the time carries; "N/A" for the zero time.
std::string formatCreatedAt(const base::Time& createdAt);

// The rows for `tasks`, in order. A task's display name comes from its
// display record, else from its scenario (each distinct scenario is asked for
// at most once per call), else from its first plugin execution, else it is
// "deleted-scenario" or "unknown-task". Lookup failures only move on to the
// next source. With `displays` (one per task, in order), the display records
// come from there instead of one request per task.
std::vector<taskItem>
buildTaskItems(APIClient& client,
               const std::vector<models::Task>& tasks,
               const std::vector<std::optional<models::DisplayInfo>>* displays = nullptr);

// The newest `limit` tasks (0: all of them), newest first, asked for in pages
// with their display records. WithDisplays is false when some page came
// without them (an older server); a server that ignores paging answers the
// whole listing on the first request, which then is all there is.
[[nodiscard]] base::Result<TaskPage> listTaskPages(APIClient& client, std::int64_t limit);

// Asks `prompt` followed by " (y/N): " and reads one line from standard input:
// "y" or "yes" in any letter case confirm; anything else, an empty line and
// closed input decline. Always true, without asking, when
// `client.output.confirm` is off.
bool ConfirmAction(const std::string& prompt);

[[nodiscard]] base::Status
deleteTask(APIClient& client, const std::string& taskID, bool force, bool yes);
[[nodiscard]] base::Status deleteAllTasks(APIClient& client, bool force, bool yes);

// `cancel`: success when the task ended cancelled, now or before; with
// `watch`, the task's steps, logs and ending are shown as `deploy --watch`
// shows them.
[[nodiscard]] base::Status cancelTask(APIClient& client, const std::string& taskID, bool watch);

} // namespace dorvane::cli
