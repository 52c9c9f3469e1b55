#pragma once

// Bash completion for the command tree.

#include "cli/command.hpp"

#include <string>

namespace dorvane::cli {

// A bash script that completes the sub-commands of every command below `root`,
// each command's `ValidArgs`, and every flag (long and short forms) a command
// accepts; after a flag that takes a value it leaves completion to bash's
// default (file names). Loading it defines `_<root>` and registers it with
// `complete -F` for the root's name.
std::string BashCompletionScript(const Command& root);

} // namespace dorvane::cli
