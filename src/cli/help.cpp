/*
 * Builds help and usage texts as strings and leaves the printing to the caller. HelpText picks one
 * of three layouts, UsageText composes the shorter summary, and both take their flag lines from
 * FlagUsages. Those lines end in a newline, so where the next section brings its own spacing they
 * are cut with trimRight first. The command tree is read, never changed.
 */
#include "cli/help.hpp"

#include "base/format.hpp"

#include <algorithm>
#include <array>

namespace dorvane::cli {

namespace {

// Sections of the root help, in the order printed, with the `group` value of
// the commands they list.
struct Section {
    std::string_view heading;
    std::string_view group;
};

// The group values must equal Command::Group exactly: a command whose group is not in this table
// doesn't appear in the root help. To add a section, raise the array size as well.
constexpr std::array<Section, 6> kRootSections = {{
    {"Service Commands:", "service"},
    {"Deploy Commands:", "deployment"},
    {"Task Commands:", "task"},
    {"Asset Management Commands:", "template"},
    {"Repository Commands:", "repository"},
    {"Common Commands:", "common"},
}};

constexpr std::size_t kMinUsageNamePadding = 11;

// Trims just the end, because flag lines start with spaces that align them. Text made of blanks
// alone becomes empty.
std::string trimRight(std::string text) {
    const auto end = text.find_last_not_of(" \t\r\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::string trim(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) {
        return {};
    }
    const auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

// Names are padded to 22 columns; a longer one is not cut but pushes its description to the right.
std::string commandLine(const Command& command) {
    return base::Sprintf("  %-22s %s\n", command.Name(), command.Short);
}

std::string closingLine(const std::string& path) {
    return "Use \"" + path + " [command] --help\" for more information about a command.\n";
}

std::string rootHelp(const Command& root) {
    std::string out = root.Short + "\n\nUsage:\n  " + root.Name() + " [FLAGS] COMMAND\n";
    if (root.HasSubCommands()) {
        const auto children = root.SortedCommands();
        for (const auto& section : kRootSections) {
            // The heading is written before the commands are looked at, so a section without
            // commands still shows it.
            out += "\n" + std::string(section.heading) + "\n";
            for (const Command* child : children) {
                if (child->Group == section.group && !child->Short.empty()) {
                    out += commandLine(*child);
                }
            }
        }
    }
    // Sorts a copy, which leaves the registration order in the command untouched.
    std::vector<Flag> flags = root.PersistentFlags;
    std::ranges::sort(flags, {}, &Flag::Name);
    out += "\nGlobal Flags:\n" + trimRight(FlagUsages(flags)) + "\n\n";
    out += closingLine(root.Name());
    return out;
}

std::string groupHelp(const Command& command) {
    const std::string path = command.CommandPath();
    std::string out = command.Short + "\n\nUsage:\n  " + path + " [FLAGS] COMMAND\n\n";
    out += "Available Commands:\n";
    for (const Command* child : command.SortedCommands()) {
        // An empty Short hides a command from this list, as it does in the root help.
        if (!child->Short.empty()) {
            out += commandLine(*child);
        }
    }
    out += "\nGlobal Flags:\n" + trimRight(FlagUsages(command.InheritedFlags())) + "\n\n";
    out += closingLine(path);
    return out;
}

std::string leafHelp(const Command& command) {
    const std::string path = command.CommandPath();
    // The path already ends with the command's name, so the name is taken off `Use` to avoid
    // printing it twice: "deploy TARGET [ACTION]" contributes "TARGET [ACTION]".
    const std::string synopsis = Strip(command.Use, command.Name());
    std::string out = command.Short + "\n\nUsage:\n  " + path;
    if (!synopsis.empty()) {
        out += " " + synopsis;
    }
    out += " [flags]\n\nFlags:\n" + FlagUsages(command.LocalFlags());
    out += "\nGlobal Flags:\n" + trimRight(FlagUsages(command.InheritedFlags())) + "\n\n";
    out += closingLine(path);
    return out;
}

// Shown in usage listings: runnable commands and groups, but not "help".
bool isAvailable(const Command& command) {
    const Command* parent = command.Parent();
    if (parent != nullptr && command.Name() == "help") {
        return false;
    }
    // A command with neither an action nor children has nothing to offer and is left out.
    return static_cast<bool>(command.Run) || command.HasSubCommands();
}

bool hasAvailableSubCommands(const Command& command) {
    return std::ranges::any_of(command.Commands(),
                               [](const auto& child) { return isAvailable(*child); });
}

// `Use` begins with the command's own name, so a child needs just its parent's path in front.
// "[flags]" is appended unless the use line already places it somewhere.
std::string useLine(const Command& command) {
    std::string line = command.Parent() == nullptr
                           ? command.Use
                           : command.Parent()->CommandPath() + " " + command.Use;
    if (line.find("[flags]") == std::string::npos) {
        line += " [flags]";
    }
    return line;
}

std::string typeName(FlagType type) {
    switch (type) {
    // A boolean flag takes no separate value, and the empty name makes FlagUsages leave the type
    // out.
    case FlagType::Bool:
        return "";
    case FlagType::String:
        return "string";
    case FlagType::Int:
        return "int";
    case FlagType::StringArray:
        return "stringArray";
    }
    return "";
}

// Compares the default as text with the zero value of its type, which help leaves unsaid: an Int
// default of "0" is hidden, "5" is shown as "(default 5)".
bool defaultIsZero(const Flag& flag) {
    switch (flag.Type) {
    case FlagType::Bool:
        return flag.Default == "false";
    case FlagType::String:
        return flag.Default.empty();
    case FlagType::Int:
        return flag.Default == "0";
    case FlagType::StringArray:
        return flag.Default == "[]";
    }
    return true;
}

} // namespace

std::string Strip(std::string_view use, std::string_view name) {
    if (use.starts_with(name)) {
        use.remove_prefix(name.size());
    }
    return trim(use);
}

std::string HelpText(const Command& command) {
    // Has to be tested before the sub-commands, since the root has them too and would otherwise
    // get the group layout.
    if (command.Name() == "dorvane") {
        return rootHelp(command);
    }
    if (command.HasSubCommands()) {
        return groupHelp(command);
    }
    return leafHelp(command);
}

std::string UsageText(const Command& command) {
    const bool subCommands = hasAvailableSubCommands(command);
    std::string out = "Usage:";
    if (command.Run) {
        out += "\n  " + useLine(command);
    }
    if (subCommands) {
        out += "\n  " + command.CommandPath() + " [command]";
        // The column fits the longest child name, hidden children included, but is at least 11
        // wide. With "repository" (10) as the longest, names are padded to 11 and one more space
        // precedes the description.
        std::size_t padding = kMinUsageNamePadding;
        for (const auto& child : command.Commands()) {
            padding = std::max(padding, child->Name().size());
        }
        out += "\n\nAvailable Commands:";
        for (const Command* child : command.SortedCommands()) {
            // isAvailable rejects "help", so it is let in by name here; on its own it doesn't make
            // the list appear, because `subCommands` ignores it.
            if (isAvailable(*child) || child->Name() == "help") {
                std::string name = child->Name();
                name.resize(std::max(name.size(), padding), ' ');
                out += "\n  " + name + " " + child->Short;
            }
        }
    }
    if (const auto local = command.LocalFlags(); !local.empty()) {
        out += "\n\nFlags:\n" + trimRight(FlagUsages(local));
    }
    if (const auto inherited = command.InheritedFlags(); !inherited.empty()) {
        out += "\n\nGlobal Flags:\n" + trimRight(FlagUsages(inherited));
    }
    if (subCommands) {
        out += "\n\n" + trimRight(closingLine(command.CommandPath()));
    }
    return out + "\n";
}

std::string FlagUsages(const std::vector<Flag>& flags) {
    struct Line {
        std::string head;
        std::string usage;
    };
    // Heads are collected first, as the column for the help texts is known only once the longest
    // head has been seen.
    std::vector<Line> lines;
    std::size_t width = 0;
    for (const auto& flag : flags) {
        Line line;
        // Six spaces stand in for "  -c, ", so the long names line up whether or not a flag has a
        // short form.
        line.head = flag.Shorthand.empty() ? "      --" + flag.Name
                                           : "  -" + flag.Shorthand + ", --" + flag.Name;
        if (const auto type = typeName(flag.Type); !type.empty()) {
            line.head += " " + type;
        }
        width = std::max(width, line.head.size());
        line.usage = flag.Usage;
        if (!defaultIsZero(flag)) {
            // Quotes set off a string default from the surrounding text; the other types print
            // theirs bare.
            line.usage += flag.Type == FlagType::String
                              ? base::Sprintf(" (default %q)", flag.Default)
                              : base::Sprintf(" (default %s)", flag.Default);
        }
        lines.push_back(std::move(line));
    }
    // Three spaces after the longest head, the help texts aligned after it.
    std::string out;
    for (const auto& line : lines) {
        // With heads "  -c, --config string" (21 characters) and "      --force" (13), the first
        // gets 3 spaces and the second 11, so both help texts start at the same column.
        out += line.head + std::string(width - line.head.size() + 3, ' ') + line.usage + "\n";
    }
    return out;
}

} // namespace dorvane::cli
