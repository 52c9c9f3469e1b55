/*
 * Builds the command tree and defines the built-in commands for version, completion and help.
 * NewRootCommand sets up the global flags and the hook that loads the configuration, then attaches
 * the subcommands, with help last because it takes its topics from the tree built so far. The
 * completion and help actions look up the root again when they run, so they work on the finished
 * tree.
 */
#include "cli/root.hpp"

#include "base/format.hpp"
#include "cli/client_config.hpp"
#include "cli/commands.hpp"
#include "cli/completion.hpp"
#include "cli/help.hpp"
#include "config/config.hpp"

#include <ostream>

namespace dorvane::cli {

namespace {

std::unique_ptr<Command> newVersionCommand() {
    auto cmd = std::make_unique<Command>();
    cmd->Use = "version";
    cmd->Short = "Print the version of dorvane";
    cmd->Group = "common";
    cmd->Args = ArbitraryArgs();
    cmd->Run = [](Invocation& inv) -> base::Status {
        inv.Out() << base::Sprintf("dorvane version: %s\n", kVersion);
        return {};
    };
    return cmd;
}

std::unique_ptr<Command> newCompletionCommand() {
    auto cmd = std::make_unique<Command>();
    cmd->Use = "completion [bash]";
    cmd->Short = "Generate shell completion scripts";
    cmd->Long = "Generate shell completion scripts for dorvane.\n\nBash:\n\n"
                "  $ source <(dorvane completion bash)\n\n"
                "  # To load completions for each session, execute once:\n"
                "  $ echo \"source <(dorvane completion bash)\" >> ~/.bashrc\n";
    cmd->Group = "common";
    cmd->ValidArgs = {"bash"};
    // Both rules must hold: exactly one argument, and one from ValidArgs, which is filled before
    // it is handed over here.
    cmd->Args = MatchAll({ExactArgs(1), OnlyValidArgs(cmd->ValidArgs)});
    // The argument only selects the shell; bash is the one there is.
    cmd->Run = [](Invocation& inv) -> base::Status {
        inv.Out() << BashCompletionScript(inv.Cmd().Root());
        return {};
    };
    return cmd;
}

// Formats the arguments for the error message in brackets, separated by spaces. Backquotes are
// used when the argument contains none itself and base::Quote would add nothing but the
// surrounding quotes; otherwise the result of base::Quote is used. For example, "foo" and "a b"
// give [`foo` `a b`], and an empty list gives [].
std::string quoteTopics(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool plain =
            args[i].find('`') == std::string::npos && base::Quote(args[i]) == "\"" + args[i] + "\"";
        out += (i > 0 ? " " : "") + (plain ? "`" + args[i] + "`" : base::Quote(args[i]));
    }
    return out + "]";
}

std::unique_ptr<Command> newHelpCommand(const Command& root) {
    auto cmd = std::make_unique<Command>();
    cmd->Use = "help [command]";
    cmd->Short = "Help about any command";
    cmd->Long = "Help provides help for any command in the application.\n"
                "Simply type dorvane help [path to command] for full details.";
    // Copies the names of the commands attached at this moment. The help command is not yet among
    // them, so it does not offer itself as a topic.
    for (const Command* child : root.SortedCommands()) {
        cmd->ValidArgs.push_back(child->Name());
    }
    cmd->Run = [](Invocation& inv) -> base::Status {
        const Command& top = inv.Cmd().Root();
        auto target = FindCommand(top, inv.Args);
        // An unknown topic is reported on the error stream together with the usage text, yet the
        // command itself still succeeds.
        if (!target) {
            inv.Err() << "Unknown help topic " << quoteTopics(inv.Args) << "\n";
            inv.Err() << UsageText(top);
            return {};
        }
        inv.Out() << HelpText(**target);
        return {};
    };
    return cmd;
}

} // namespace

std::unique_ptr<Command> NewRootCommand() {
    auto root = std::make_unique<Command>();
    root->Use = "dorvane";
    root->Short = "Dorvane - AI Model Deployment CLI";
    root->Long = "Dorvane is a plugin-based CLI tool for deploying AI models.";
    root->PersistentFlags = {
        StringFlag("config", "c", "", "config file (default is ~/.dorvane/client.yaml)"),
        StringFlag("server", "s", std::string(config::kDefaultServerURL), "API server URL"),
        StringFlag("api-key", "", "", "API key for server authentication"),
        StringFlag(
            "tls-ca", "", "", "CA certificate file for TLS verification (for self-signed certs)"),
        BoolFlag("tls-skip-verify", "", "Skip TLS certificate verification (for development only)"),
        BoolFlag("help", "h", "help for dorvane"),
    };
    root->PersistentPreRun = [](Invocation& inv) -> base::Status {
        // The value of --config is passed on even when it is empty; no default path is filled in
        // here. An error keeps its cause and gains the context that configuration loading failed.
        if (auto loaded = InitConfig(inv.GetString("config")); !loaded) {
            return base::Errorf("failed to initialize configuration: %w", loaded.error());
        }
        return {};
    };
    // Without a subcommand the root prints its own help and succeeds.
    root->Run = [](Invocation& inv) -> base::Status {
        inv.Out() << HelpText(inv.Cmd());
        return {};
    };

    root->AddCommand(newVersionCommand());
    root->AddCommand(NewServerCommand());
    root->AddCommand(NewDeployCommand());
    root->AddCommand(NewShowCommand());
    root->AddCommand(NewRmCommand());
    root->AddCommand(NewCancelCommand());
    root->AddCommand(NewLogsCommand());
    root->AddCommand(NewTemplateCommand());
    root->AddCommand(NewRepoCommand());
    root->AddCommand(newCompletionCommand());
    // Has to stay after the other additions: a command attached later would be missing from the
    // topics that newHelpCommand collects.
    root->AddCommand(newHelpCommand(*root));
    return root;
}

} // namespace dorvane::cli
