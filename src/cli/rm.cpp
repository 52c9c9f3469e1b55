/*
 * Deletes one task or all tasks, with a confirmation in front. runRm reads the flags and chooses
 * between deleteTask and deleteAllTasks. Both look up the current state first, describe what is
 * about to happen, ask through ConfirmAction unless yes is set, and only then send the deletion. A
 * declined prompt counts as success, while a failed request is returned as an error that says
 * which step failed.
 */
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "cli/client_config.hpp"
#include "cli/commands.hpp"
#include "cli/task_commands.hpp"

#include <iostream>
#include <sstream>

namespace dorvane::cli {

namespace {

base::Status runRm(Invocation& inv) {
    auto client = getAPIClient(inv);
    const bool force = inv.GetBool("force");
    const bool yes = inv.GetBool("yes");
    // Tested before the arguments, so --all takes precedence: `rm --all ID` goes to deleteAllTasks
    // and the ID is not used.
    if (inv.GetBool("all")) {
        return deleteAllTasks(*client, force, yes);
    }
    if (!inv.Args.empty()) {
        return deleteTask(*client, inv.Args.front(), force, yes);
    }
    return base::Error("task ID required or use --all to delete all tasks");
}

} // namespace

bool ConfirmAction(const std::string& prompt) {
    // With confirmation switched off in the configuration, the answer is yes without a prompt,
    // just as if --yes had been given.
    if (!GetClientConfig().Client.Output.Confirm) {
        return true;
    }
    // The prompt quotes the task's status as the server sent it.
    std::cout << base::Sprintf("%s (y/N): ", base::EscapeControls(prompt, base::LineBreaks::Escape))
              << std::flush;
    std::string line;
    // End of input counts as no, so a run with nothing on standard input does not delete unless
    // the prompt was skipped.
    if (!std::getline(std::cin, line)) {
        return false;
    }
    std::istringstream words(line);
    std::string answer;
    // Takes the first word and ignores spaces around it: "  YES please" gives "YES", which the
    // loop below turns into "yes". A blank line leaves the answer empty, which means no.
    words >> answer;
    for (char& c : answer) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return answer == "y" || answer == "yes";
}

base::Status deleteTask(APIClient& client, const std::string& taskID, bool force, bool yes) {
    // The status is needed for the check and for the prompt, so a failed lookup ends the command
    // before anything is deleted, even with --force.
    auto task = client.GetTask(taskID);
    if (!task) {
        return base::Errorf("failed to get task: %w", task.error());
    }
    // Comes before the prompt, so that nobody is asked to confirm a deletion that is then turned
    // down here.
    if (!force && !models::IsTerminalStatus(task->Status)) {
        return base::Errorf("cannot delete task with status %s, only completed/failed/cancelled "
                            "tasks can be deleted (use --force to override)",
                            task->Status);
    }
    if (!yes &&
        !ConfirmAction(base::Sprintf(
            "Are you sure you want to delete task %s (status: %s)?", taskID, task->Status))) {
        std::cout << "Deletion cancelled.\n" << std::flush;
        return {};
    }
    std::cout << base::Sprintf("Deleting task %s...\n", taskID) << std::flush;
    if (auto deleted = client.DeleteTask(taskID, force); !deleted) {
        return base::Errorf("failed to delete task: %w", deleted.error());
    }
    std::cout << base::Sprintf("Task deleted: %s\n", taskID) << std::flush;
    return {};
}

base::Status deleteAllTasks(APIClient& client, bool force, bool yes) {
    auto tasks = client.ListTasks("");
    if (!tasks) {
        return base::Errorf("failed to list tasks: %w", tasks.error());
    }
    if (tasks->empty()) {
        std::cout << "No tasks found to delete.\n" << std::flush;
        return {};
    }
    std::size_t terminal = 0;
    for (const auto& task : *tasks) {
        if (models::IsTerminalStatus(task.Status)) {
            ++terminal;
        }
    }
    const std::size_t total = tasks->size();
    // Covers every task that has not ended, whether or not it is executing. Terminal tasks are
    // counted within the same list, so the subtraction cannot go below zero.
    const std::size_t running = total - terminal;
    std::cout << base::Sprintf("Found %d total tasks:\n", total)
              << base::Sprintf("  - %d tasks in terminal states (can be deleted)\n", terminal);
    if (running > 0) {
        std::cout << base::Sprintf(
            force ? "  - %d tasks in non-terminal states (will be deleted with --force)\n"
                  : "  - %d tasks in non-terminal states (use --force to delete)\n",
            running);
    }
    std::cout << std::flush;
    if (!yes) {
        // The number in the question follows the flag: with 5 tasks of which 3 have ended, --force
        // asks about 5 and the plain command about 3.
        const std::string prompt =
            force ? base::Sprintf("Are you sure you want to delete ALL %d tasks (including "
                                  "non-terminal states)?",
                                  total)
                  : base::Sprintf("Are you sure you want to delete %d tasks in terminal states?",
                                  terminal);
        if (!ConfirmAction(prompt)) {
            std::cout << "Deletion cancelled.\n" << std::flush;
            return {};
        }
    }
    std::cout << "Deleting tasks...\n" << std::flush;
    // One request covers all tasks and carries only the force flag, not the list counted above.
    // The number reported below comes from its result and can differ from the earlier counts if
    // tasks changed meanwhile.
    auto deleted = client.DeleteAllTasks(force);
    if (!deleted) {
        return base::Errorf("failed to delete tasks: %w", deleted.error());
    }
    std::cout << base::Sprintf("Successfully deleted %d tasks.\n", *deleted) << std::flush;
    return {};
}

std::unique_ptr<Command> NewRmCommand() {
    auto cmd = MakeCommand(
        "rm [TASK_ID]",
        "Delete tasks",
        "Delete tasks.\n"
        "Delete a specific task by ID, or use --all to delete all tasks.\n"
        "By default, only tasks in terminal states (completed/failed/cancelled) can be deleted.\n"
        "Use --force to bypass state validation.");
    cmd->Group = "task";
    cmd->Args = MaximumNArgs(1);
    cmd->Flags = {
        BoolFlag("all", "a", "Delete all tasks"),
        BoolFlag("force", "f", "Force deletion even if task is not in terminal state"),
        BoolFlag("yes", "y", "Skip confirmation prompt"),
    };
    cmd->Run = runRm;
    return cmd;
}

} // namespace dorvane::cli
