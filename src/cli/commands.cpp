/*
 * Creates bare commands and the complete `server` command, whose action lays command-line flags
 * over the loaded configuration and passes the result to api::RunServer. Flags reach the
 * configuration in two ways: some count only when their value is not empty, zero or false, others
 * whenever they were given on the command line.
 */
#include "cli/commands.hpp"

#include "api/server.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "config/config.hpp"

#include <utility>

namespace dorvane::cli {

namespace {

// `dorvane server`. Precedence, lowest first: built-in defaults, the default
// files in order, the --server-config file, the flags.
base::Status runServer(Invocation& inv) {
    auto cfg = config::LoadServerConfig();
    if (!cfg) {
        return base::Errorf("failed to load server configuration: %w", cfg.error());
    }
    if (const auto file = inv.GetString("server-config"); !file.empty()) {
        if (auto loaded = config::LoadYAMLFile(*cfg, file); !loaded) {
            return base::Errorf("failed to load config file %s: %w", file, loaded.error());
        }
    }
    if (const auto host = inv.GetString("host"); !host.empty()) {
        cfg->Server.Host = host;
    }
    // 0 is the flag's default and stands for "not given", so the configured port stays.
    if (const auto port = inv.GetInt("port"); port != 0) {
        cfg->Server.Port = static_cast<int>(port);
    }
    // The flag can only switch TLS on; false is also its default, so it leaves the configured
    // choice alone.
    if (inv.GetBool("tls")) {
        cfg->Server.TLS.Enabled = true;
    }
    if (const auto cert = inv.GetString("tls-cert"); !cert.empty()) {
        cfg->Server.TLS.CertFile = cert;
    }
    if (const auto key = inv.GetString("tls-key"); !key.empty()) {
        cfg->Server.TLS.KeyFile = key;
    }
    // Here 0 is a real setting (no limit), so the value cannot show whether the flag was given.
    // Without this test the flag's default of 4 would replace a limit from the files on every run.
    if (inv.Changed("max-running-tasks")) {
        // Out of the int range reads as -1: refused like any negative limit.
        const auto limit = inv.GetInt("max-running-tasks");
        cfg->Server.MaxRunningTasks = std::in_range<int>(limit) ? static_cast<int>(limit) : -1;
    }
    // The stored default of a bool flag is false, so copying it unasked would turn exclusivity off
    // on every run without the flag.
    if (inv.Changed("host-exclusive")) {
        cfg->Server.HostExclusive = inv.GetBool("host-exclusive");
    }
    return api::RunServer(*cfg);
}

} // namespace

// Group, argument rule, flags and action stay unset for the caller to fill in.
std::unique_ptr<Command> MakeCommand(std::string use, std::string shortText, std::string longText) {
    auto cmd = std::make_unique<Command>();
    cmd->Use = std::move(use);
    cmd->Short = std::move(shortText);
    cmd->Long = std::move(longText);
    return cmd;
}

std::unique_ptr<Command> NewServerCommand() {
    auto cmd = MakeCommand("server", "Start the API server", "");
    cmd->Group = "service";
    cmd->Flags = {
        StringFlag("server-config", "", "", "Server config file"),
        StringFlag("host", "", "", "Server host (default 127.0.0.1)"),
        IntFlag("port", "", 0, "Server port (default 8080)"),
        BoolFlag("tls", "", "Enable TLS/HTTPS"),
        StringFlag("tls-cert", "", "", "TLS certificate file path"),
        StringFlag("tls-key", "", "", "TLS private key file path"),
        IntFlag(
            "max-running-tasks", "", 4, "Task runs at once, more wait in a queue (0: no limit)"),
        BoolFlag("host-exclusive", "", "One task run per host at a time (default true)"),
    };
    // The server reads its own configuration, not the client's.
    cmd->PersistentPreRun = [](Invocation&) -> base::Status { return {}; };
    cmd->Run = runServer;
    return cmd;
}

} // namespace dorvane::cli
