#include "cli/commands.hpp"

#include "base/error.hpp"

namespace dorvane::cli {

namespace {

// Stand-in action of the commands whose behaviour is not built yet. Every use
// below is marked with the issue that replaces it.
base::Status notImplemented(Invocation &) {
    return base::Error("not implemented yet");
}

std::unique_ptr<Command> newCommand(std::string use, std::string shortText, std::string longText) {
    auto cmd = std::make_unique<Command>();
    cmd->Use = std::move(use);
    cmd->Short = std::move(shortText);
    cmd->Long = std::move(longText);
    return cmd;
}

} // namespace

std::unique_ptr<Command> NewServerCommand() {
    auto cmd = newCommand("server", "Start the API server", "");
    cmd->Group = "service";
    cmd->Flags = {
        StringFlag("server-config", "", "", "Server config file"),
        StringFlag("host", "", "", "Server host (default 127.0.0.1)"),
        IntFlag("port", "", 0, "Server port (default 8080)"),
        BoolFlag("tls", "", "Enable TLS/HTTPS"),
        StringFlag("tls-cert", "", "", "TLS certificate file path"),
        StringFlag("tls-key", "", "", "TLS private key file path"),
    };
    // The server reads its own configuration, not the client's.
    cmd->PersistentPreRun = [](Invocation &) -> base::Status { return {}; };
    cmd->Run = notImplemented; // TODO(#7): run the API server
    return cmd;
}

std::unique_ptr<Command> NewDeployCommand() {
    auto cmd =
        newCommand("deploy TARGET [ACTION]",
                   "Run a deployment task",
                   "Run a deployment task using scenarios or plugins.\n"
                   "Examples:\n"
                   "  dorvane deploy my-scenario               # Deploy a scenario\n"
                   "  dorvane deploy my-plugin deploy          # Execute a plugin action\n"
                   "  dorvane deploy my-plugin deploy --set key=value # Execute with config\n"
                   "  dorvane deploy my-plugin --kind plugin   # Explicitly specify plugin type\n"
                   "  dorvane deploy my-scenario --watch       # Watch deployment progress");
    cmd->Group = "deployment";
    cmd->Args = RangeArgs(1, 2);
    cmd->Flags = {
        StringFlag("kind",
                   "k",
                   "",
                   "Deployment type: scenario or plugin (auto-detected if not specified)"),
        BoolFlag("watch", "w", "Watch deployment progress and logs (Ctrl+C to stop)"),
        BoolFlag(
            "force-update", "", "Force update template from remote repository before execution"),
        StringArrayFlag(
            "set",
            "",
            "Configuration parameters in key=value format (can be specified multiple times)"),
    };
    cmd->Run = notImplemented; // TODO(#8): deploy a scenario or a plugin action
    return cmd;
}

std::unique_ptr<Command> NewShowCommand() {
    auto cmd =
        newCommand("show",
                   "Show tasks",
                   "Show tasks. By default shows only running tasks. Use --all to show all tasks.");
    cmd->Group = "task";
    cmd->Args = ArbitraryArgs();
    cmd->Flags = {BoolFlag("all", "a", "Show all tasks (including completed/failed/cancelled)")};
    cmd->Run = notImplemented; // TODO(#8): list tasks
    return cmd;
}

std::unique_ptr<Command> NewRmCommand() {
    auto cmd = newCommand(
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
    cmd->Run = notImplemented; // TODO(#8): delete one task or all tasks
    return cmd;
}

std::unique_ptr<Command> NewLogsCommand() {
    auto cmd =
        newCommand("logs TASK_ID", "Get task execution logs", "Get execution logs for a task.");
    cmd->Group = "task";
    cmd->Args = ExactArgs(1);
    cmd->Run = notImplemented; // TODO(#8): print a task's log
    return cmd;
}

std::unique_ptr<Command> NewTemplateCommand() {
    auto group = newCommand("template",
                            "Manage template data for plugins and scenarios",
                            "Query, sync and pull templates.");
    group->Group = "template";

    auto list = newCommand("list",
                           "List installed templates (scenarios and plugins)",
                           "List installed templates. Use -a to list all templates from remote "
                           "repositories (search cache).");
    list->Args = ArbitraryArgs();
    list->Flags = {
        BoolFlag("all", "a", "List all templates from local cache index"),
        BoolFlag("no-trunc", "", "Do not truncate ID"),
        StringFlag("kind", "k", "", "Filter by template kind (scenario/plugin)"),
    };
    list->Run = notImplemented; // TODO(#8): list installed or cached templates
    group->AddCommand(std::move(list));

    auto update = newCommand(
        "update",
        "Sync templates from online sources",
        "Download and update plugins and scenarios from configured online sources (repo.conf).");
    update->Args = ArbitraryArgs();
    update->Run = notImplemented; // TODO(#8): sync repository metadata
    group->AddCommand(std::move(update));

    auto pull = newCommand("pull IDENTIFIER", "Pull a template from remote repository", "");
    pull->Args = ExactArgs(1);
    pull->Flags = {BoolFlag("force", "", "Force re-download even if template exists locally")};
    pull->Run = notImplemented; // TODO(#8): pull one template
    group->AddCommand(std::move(pull));

    auto search = newCommand(
        "search KEYWORD", "Search available templates in enabled remote repositories", "");
    search->Args = ExactArgs(1);
    search->Flags = {BoolFlag("no-trunc", "", "Do not truncate ID")};
    search->Run = notImplemented; // TODO(#8): search the repositories' templates
    group->AddCommand(std::move(search));
    return group;
}

std::unique_ptr<Command> NewRepoCommand() {
    auto group = newCommand("repo", "Manage plugin repositories", "Manage plugin repositories.");
    group->Group = "repository";

    auto list = newCommand("list", "List all configured repositories", "");
    list->Args = ArbitraryArgs();
    list->Run = notImplemented; // TODO(#8): list repositories
    group->AddCommand(std::move(list));

    auto add = newCommand("add ID", "Add a new repository", "");
    add->Args = ExactArgs(1);
    Flag url = StringFlag("url", "", "", "Repository base URL");
    url.Required = true;
    add->Flags = {StringFlag("name", "", "", "Repository display name"), url};
    add->Run = notImplemented; // TODO(#8): add a repository
    group->AddCommand(std::move(add));

    auto rm = newCommand("rm ID", "Remove a repository", "");
    rm->Args = ExactArgs(1);
    rm->Run = notImplemented; // TODO(#8): remove a repository
    group->AddCommand(std::move(rm));

    auto enable = newCommand("enable ID", "Enable a repository", "");
    enable->Args = ExactArgs(1);
    enable->Run = notImplemented; // TODO(#8): enable a repository
    group->AddCommand(std::move(enable));

    auto disable = newCommand("disable ID", "Disable a repository", "");
    disable->Args = ExactArgs(1);
    disable->Run = notImplemented; // TODO(#8): disable a repository
    group->AddCommand(std::move(disable));
    return group;
}

} // namespace dorvane::cli
