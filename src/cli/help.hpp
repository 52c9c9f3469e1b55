#pragma once

// What `dorvane` prints about its commands: the grouped help layout (root,
// group and leaf variants), the shorter usage summary that follows an error,
// and the flag usage lines both are made of.

#include "cli/command.hpp"

#include <string>
#include <vector>

namespace dorvane::cli {

// The help text of `command`: the root variant for the command named
// "dorvane", the group variant for any other command with sub-commands, the
// leaf variant otherwise.
std::string HelpText(const Command& command);

// The usage summary printed after an error in `command`.
std::string UsageText(const Command& command);

// One line per flag, in the given order: short and long form, value type,
// help text and a non-empty default, with the help texts aligned.
std::string FlagUsages(const std::vector<Flag>& flags);

// The argument synopsis of a use line: `use` without a leading `name`, trimmed
// ("deploy TARGET [ACTION]", "deploy" gives "TARGET [ACTION]").
std::string Strip(std::string_view use, std::string_view name);

} // namespace dorvane::cli
