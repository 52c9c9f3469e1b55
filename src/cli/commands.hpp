#pragma once

// The tool's own commands, each with its use line, descriptions, help group,
// argument rule and flags.

#include "cli/command.hpp"

#include <memory>

namespace dorvane::cli {

std::unique_ptr<Command> NewServerCommand();
std::unique_ptr<Command> NewDeployCommand();
std::unique_ptr<Command> NewShowCommand();
std::unique_ptr<Command> NewRmCommand();
std::unique_ptr<Command> NewLogsCommand();
std::unique_ptr<Command> NewTemplateCommand();
std::unique_ptr<Command> NewRepoCommand();

} // namespace dorvane::cli
