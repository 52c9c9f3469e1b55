#include "base/format.hpp"
#include "cli/client.hpp"
#include "cli/commands.hpp"
#include "cli/log_display.hpp"

#include <iostream>

namespace dorvane::cli {

namespace {

base::Status runLogs(Invocation& inv) {
    const std::string& taskID = inv.Args.at(0);
    auto client = getAPIClient(inv);
    auto logs = client->GetTaskLogs(taskID);
    if (!logs) {
        return logs.error();
    }
    if (logs->empty()) {
        std::cout << base::Sprintf("No logs found for task %s\n", taskID) << std::flush;
        return {};
    }
    const MessageText message = chooseMessageText(inv.GetBool("raw"));
    for (const auto& entry : *logs) {
        displayLogEntry(entry, message);
    }
    return {};
}

} // namespace

std::unique_ptr<Command> NewLogsCommand() {
    auto cmd =
        MakeCommand("logs TASK_ID", "Get task execution logs", "Get execution logs for a task.");
    cmd->Group = "task";
    cmd->Args = ExactArgs(1);
    cmd->Flags = {BoolFlag("raw", "", std::string(kRawFlagUsage))};
    cmd->Run = runLogs;
    return cmd;
}

} // namespace dorvane::cli
