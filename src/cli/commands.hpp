#pragma once

// The tool's own commands, each with its use line, descriptions, help group,
// argument rule and flags.

#include "cli/command.hpp"

#include <memory>
#include <string>

namespace dorvane::cli {

std::unique_ptr<Command> NewServerCommand();
std::unique_ptr<Command> NewDeployCommand();   // deploy.cpp
std::unique_ptr<Command> NewShowCommand();     // show.cpp
std::unique_ptr<Command> NewRmCommand();       // rm.cpp
std::unique_ptr<Command> NewCancelCommand();   // cancel.cpp
std::unique_ptr<Command> NewLogsCommand();     // logs.cpp
std::unique_ptr<Command> NewTemplateCommand(); // template.cpp
std::unique_ptr<Command> NewRepoCommand();     // repo.cpp

// A command with its use line and descriptions, ready for the rest.
std::unique_ptr<Command> MakeCommand(std::string use, std::string shortText, std::string longText);

} // namespace dorvane::cli
