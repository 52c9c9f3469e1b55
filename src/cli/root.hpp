#pragma once

// The `dorvane` command tree: the root with its persistent flags and
// configuration hook, the commands of the tool, and the built-in `version`,
// `completion` and `help` commands.

#include "cli/command.hpp"

#include <memory>
#include <string_view>

namespace dorvane::cli {

inline constexpr std::string_view kVersion = "1.0.0.rc5";

std::unique_ptr<Command> NewRootCommand();

} // namespace dorvane::cli
