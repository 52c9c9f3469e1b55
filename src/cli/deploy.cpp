/*
 * Turns the arguments of `deploy` into a task and starts it. runDeploy settles whether the target
 * is a scenario or a plugin, then hands over to the matching function. Both paths take two
 * requests, one that yields a task ID and one that executes it, so a failure of the second can
 * leave a task created but not started. When watching, the command's result is that of
 * watchDeployment; otherwise it succeeds as soon as the start request does.
 */
#include "cli/deploy.hpp"

#include "base/format.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/watcher.hpp"

#include <charconv>
#include <cstdint>

namespace dorvane::cli {

// Gives a bool, an integer or, failing both, the unchanged text. The whole text has to fit: "8080"
// becomes a number, while "1.5", "12ab", "True" and the empty string stay text. Leading zeros are
// lost, as "007" becomes 7.
base::Value parseValue(std::string_view text) {
    if (text == "true") {
        return true;
    }
    if (text == "false") {
        return false;
    }
    // from_chars takes a leading "-" but not "+".
    std::string_view digits = text;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        // "+-5" stays text; with only the plus removed it would be read as -5.
        if (digits.starts_with('-')) {
            return std::string(text);
        }
    }
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // `ec` catches overflow, so 9223372036854775808, one above the largest 64-bit value, stays
    // text. The test on `end` catches trailing characters, which from_chars itself accepts by
    // stopping early.
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
        return number;
    }
    return std::string(text);
}

// Starting from an object means that no entries give an empty object and not a null value. When a
// key is repeated, the last entry wins.
base::Value parseConfig(const std::vector<std::string>& entries) {
    base::Value config = base::Value::object();
    for (const auto& entry : entries) {
        // Splits at the first "=", so "url=a=b" gives the key "url" and the value "a=b". An entry
        // without "=" is skipped without an error, and "=x" sets the empty key.
        const auto eq = entry.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        config[entry.substr(0, eq)] = parseValue(std::string_view(entry).substr(eq + 1));
    }
    return config;
}

namespace {

// An answer without `data`, or with data that names no task, still has code
// 0: without this check the command would report a task it cannot start.
constexpr std::string_view kNoTaskID = "the server's answer carries no task ID";

} // namespace

base::Status deployScenario(APIClient& client,
                            const std::string& scenarioID,
                            bool watch,
                            bool forceUpdate,
                            MessageText messages) {
    PrintInfo("Creating deployment task for scenario: %s", scenarioID);
    // A scenario task is created with an empty configuration object; this function takes no
    // settings from its caller.
    auto task = client.CreateTask(scenarioID, base::Value::object(), forceUpdate);
    if (!task) {
        return task.error();
    }
    if (task->ID.empty()) {
        return base::Errorf("failed to create task: %s", kNoTaskID);
    }
    PrintSuccess("Task created: %s", task->ID);
    PrintInfo("Starting deployment...");
    if (auto started = client.ExecuteTask(task->ID); !started) {
        return started.error();
    }
    if (watch) {
        PrintInfo("Watching deployment progress...");
        // Blocks in the watcher, whose status becomes the status of the whole command.
        return watchDeployment(client, task->ID, messages);
    }
    PrintSuccess("Deployment started in background. Use 'dorvane show' to check status.");
    return {};
}

base::Status deployPlugin(APIClient& client,
                          const std::string& pluginName,
                          const std::string& action,
                          const base::Value& config,
                          bool watch,
                          bool forceUpdate,
                          MessageText messages) {
    // Despite its name, this call only yields the ID of a task; the ExecuteTask request below is
    // still needed to start it.
    auto taskID = client.ExecutePlugin(pluginName, action, config, forceUpdate);
    if (!taskID) {
        return taskID.error();
    }
    if (taskID->empty()) {
        return base::Errorf("failed to execute plugin: %s", kNoTaskID);
    }
    PrintSuccess("Task created: %s", *taskID);
    if (auto started = client.ExecuteTask(*taskID); !started) {
        return started.error();
    }
    if (watch) {
        return watchDeployment(client, *taskID, messages);
    }
    PrintSuccess("Execution started in background. Use 'dorvane show' to check status.");
    return {};
}

namespace {

base::Status runDeploy(Invocation& inv) {
    // Relies on the RangeArgs(1, 2) rule having passed first; with no arguments, `at` would throw.
    const std::string& target = inv.Args.at(0);
    // An empty second argument counts the same as a missing one.
    const std::string action = inv.Args.size() > 1 ? inv.Args[1] : "";
    // Decided from the arguments alone; the server is not asked what TARGET is.
    std::string kind = inv.GetString("kind");
    // An explicit --kind wins. Otherwise "my-scenario" alone is a scenario and "my-plugin deploy"
    // is a plugin with the action "deploy".
    if (kind.empty()) {
        kind = action.empty() ? "scenario" : "plugin";
    }
    auto client = getAPIClient(inv);
    const base::Value config = parseConfig(inv.GetStringArray("set"));
    const bool watch = inv.GetBool("watch");
    const bool forceUpdate = inv.GetBool("force-update");
    const MessageText messages = chooseMessageText(inv.GetBool("raw"));
    if (kind == "plugin") {
        // Only an explicit --kind can lead to this error or to its scenario counterpart below,
        // because the automatic choice always agrees with whether an action is present.
        if (action.empty()) {
            return base::Error("action parameter required for plugin deployment");
        }
        return deployPlugin(*client, target, action, config, watch, forceUpdate, messages);
    }
    if (kind == "scenario") {
        if (!action.empty()) {
            return base::Error("action parameter not allowed for scenario deployment");
        }
        return deployScenario(*client, target, watch, forceUpdate, messages);
    }
    // Reached only with a --kind value other than the two exact, lower-case words.
    return base::Errorf("invalid kind: %s (must be 'scenario' or 'plugin')", kind);
}

} // namespace

std::unique_ptr<Command> NewDeployCommand() {
    auto cmd =
        MakeCommand("deploy TARGET [ACTION]",
                    "Run a deployment task",
                    "Run a deployment task using scenarios or plugins.\n"
                    "Examples:\n"
                    "  dorvane deploy my-scenario               # Deploy a scenario\n"
                    "  dorvane deploy my-plugin deploy          # Execute a plugin action\n"
                    "  dorvane deploy my-plugin deploy --set key=value # Execute with config\n"
                    "  dorvane deploy my-plugin --kind plugin   # Explicitly specify plugin type\n"
                    "  dorvane deploy my-scenario --watch       # Watch deployment progress");
    cmd->Group = "deployment";
    // TARGET is required and ACTION optional; runDeploy depends on the lower bound when it reads
    // the first argument.
    cmd->Args = RangeArgs(1, 2);
    cmd->Flags = {
        StringFlag("kind",
                   "k",
                   "",
                   "Deployment type: scenario or plugin (auto-detected if not specified)"),
        BoolFlag("watch", "w", "Watch deployment progress and logs (Ctrl+C to stop)"),
        BoolFlag("raw", "", std::string(kRawFlagUsage)),
        BoolFlag(
            "force-update", "", "Force update template from remote repository before execution"),
        StringArrayFlag(
            "set",
            "",
            "Configuration parameters in key=value format (can be specified multiple times)"),
    };
    cmd->Run = runDeploy;
    return cmd;
}

} // namespace dorvane::cli
