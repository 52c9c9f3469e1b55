#include "base/format.hpp"
#include "cli/client_config.hpp"
#include "cli/command.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/task_commands.hpp"
#include "cli/watcher.hpp"

#include <string_view>

namespace dorvane::cli {

namespace {

// How the server words a cancel of a task that had already been cancelled.
constexpr std::string_view kAlreadyCancelled = "is not running (status: cancelled)";

base::Status runCancel(Invocation& inv) {
    auto client = getAPIClient(inv);
    return cancelTask(*client, inv.Args.at(0), inv.GetBool("watch"));
}

} // namespace

base::Status cancelTask(APIClient& client, const std::string& taskID, bool watch) {
    auto answer = client.CancelTask(taskID);
    if (!answer) {
        // Cancelled before: the wish is fulfilled, nothing to do.
        if (answer.error().message().find(kAlreadyCancelled) != std::string::npos) {
            PrintInfo("Task %s was already cancelled", taskID);
            return {};
        }
        return base::Errorf("failed to cancel task: %w", answer.error());
    }
    const auto& [id, status] = *answer;
    const std::string& shown = id.empty() ? taskID : id;
    if (watch) {
        // The task has ended by now: the watch shows its steps, its logs and
        // how it ended. Ending cancelled is what was asked for.
        auto watched = watchDeployment(client, shown);
        if (status == models::kTaskCancelled) {
            return {};
        }
        if (!watched) {
            return watched;
        }
        return base::Errorf("task %s ended %s before it could be cancelled", shown, status);
    }
    if (status != models::kTaskCancelled) {
        return base::Errorf("task %s ended %s before it could be cancelled", shown, status);
    }
    PrintSuccess("Task cancelled: %s", shown);
    return {};
}

std::unique_ptr<Command> NewCancelCommand() {
    auto cmd = MakeCommand(
        "cancel TASK_ID",
        "Cancel a task",
        "Cancel a task.\n"
        "A pending task is cancelled at once. A running task's playbook is stopped (SIGTERM,\n"
        "then SIGKILL after the server's grace period) and the command returns once the task\n"
        "has ended. A task cancelled before counts as success.");
    cmd->Group = "task";
    cmd->Args = ExactArgs(1);
    cmd->Flags = {
        BoolFlag("watch", "w", "Show the task's steps and logs once it has ended"),
    };
    cmd->Run = runCancel;
    return cmd;
}

} // namespace dorvane::cli
