#include "cli/commands.hpp"

#include "base/error.hpp"

namespace dorvane::cli {

namespace {

// Stand-in action of the commands whose behaviour is not built yet. Every use
// below is marked with the issue that replaces it.
base::Status notImplemented(Invocation&) {
    return base::Error("not implemented yet");
}

} // namespace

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
    };
    // The server reads its own configuration, not the client's.
    cmd->PersistentPreRun = [](Invocation&) -> base::Status { return {}; };
    cmd->Run = notImplemented; // TODO(#7): run the API server
    return cmd;
}

} // namespace dorvane::cli
