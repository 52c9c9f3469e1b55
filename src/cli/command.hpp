#pragma once

// The command tree of the `dorvane` executable. A `Command` carries what the
// user sees (use line, descriptions, help group, flags) and what runs (an
// argument rule, a persistent pre-run hook, an action); `Execute` resolves the
// sub-command from the arguments, parses its flags, validates its arguments and
// runs it, printing "Error: " lines and usage summaries as users of the tool
// expect from a Cobra-style command line.

#include "base/error.hpp"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dorvane::cli {

enum class FlagType { Bool, String, Int, StringArray };

struct Flag {
    std::string Name;      // long form, without "--"
    std::string Shorthand; // one letter, or empty
    FlagType Type = FlagType::String;
    std::string Default; // text form: "" for text, "false", "0", "[]"
    std::string Usage;
    bool Required = false;
};

Flag BoolFlag(std::string name, std::string shorthand, std::string usage);
Flag StringFlag(std::string name, std::string shorthand, std::string def, std::string usage);
Flag IntFlag(std::string name, std::string shorthand, std::int64_t def, std::string usage);
// Each occurrence adds one entry, taken whole (no splitting at commas).
Flag StringArrayFlag(std::string name, std::string shorthand, std::string usage);

class Command;

// One run of one command: its positional arguments, the values of every flag
// it accepts (its own and the inherited ones) and the output streams.
class Invocation {
public:
    using Value = std::variant<bool, std::string, std::int64_t, std::vector<std::string>>;

    Invocation(const Command& cmd, std::ostream& outStream, std::ostream& errStream)
        : command(cmd), out(outStream), err(errStream) {}

    const Command& Cmd() const { return command; }
    std::ostream& Out() const { return out; }
    std::ostream& Err() const { return err; }

    std::vector<std::string> Args;

    // Flag values; a name the command does not accept is a programming error
    // and gives the zero value.
    std::string GetString(std::string_view name) const;
    bool GetBool(std::string_view name) const;
    std::int64_t GetInt(std::string_view name) const;
    std::vector<std::string> GetStringArray(std::string_view name) const;
    // Whether the flag was given on the command line.
    bool Changed(std::string_view name) const;

    void Set(const std::string& name, Value value, bool changed);

private:
    struct Entry {
        Value value;
        bool changed = false;
    };
    const Command& command;
    std::ostream& out;
    std::ostream& err;
    std::map<std::string, Entry, std::less<>> flags;
};

using Action = std::function<base::Status(Invocation&)>;

// Validates the positional arguments of `command`; the error is the command's.
using ArgRule =
    std::function<base::Status(const Command& command, const std::vector<std::string>& args)>;

class Command {
public:
    std::string Use;   // name followed by the argument synopsis
    std::string Short; // the description the help listings show
    std::string Long;
    std::string Group; // help section of a direct child of the root
    ArgRule Args;      // unset: any arguments (the root rejects unknown sub-commands)
    std::vector<std::string> ValidArgs; // arguments shell completion offers
    std::vector<Flag> Flags;            // this command only
    std::vector<Flag> PersistentFlags;  // this command and every command below it
    Action Run;                         // unset: a group command that prints its help
    Action PersistentPreRun;            // the nearest one up the tree runs before Run

    Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Adds `child` below this command and returns it.
    Command& AddCommand(std::unique_ptr<Command> child);

    // The first word of the use line.
    std::string Name() const;
    // The names from the root down to this command, joined by spaces.
    std::string CommandPath() const;
    const Command* Parent() const { return parent; }
    const Command& Root() const;

    // Children in registration order.
    const std::vector<std::unique_ptr<Command>>& Commands() const { return children; }
    // Children sorted by name.
    std::vector<const Command*> SortedCommands() const;
    bool HasSubCommands() const { return !children.empty(); }
    Command* FindChild(std::string_view name) const;

    // The command's own flags (Flags and PersistentFlags), sorted by name.
    std::vector<Flag> LocalFlags() const;
    // The persistent flags of its ancestors that its own flags do not shadow, sorted by name.
    std::vector<Flag> InheritedFlags() const;
    // Local and inherited flags, sorted by name.
    std::vector<Flag> AllFlags() const;

private:
    Command* parent = nullptr;
    std::vector<std::unique_ptr<Command>> children;
};

// The command that `args` select below `root`, following sub-command names
// among the flags, or the unknown-command error of the root.
base::Result<const Command*> FindCommand(const Command& root, const std::vector<std::string>& args);

// Runs the command that `args` (the process arguments without the program
// name) select below `root`. Help goes to `out`; an error is written to `err`
// as "Error: <text>" followed by the failing command's usage summary (or, for
// an unknown command, a hint to run "--help") and returned.
base::Status
Execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Argument rules and their errors.
ArgRule ArbitraryArgs();
ArgRule ExactArgs(int n);
ArgRule MaximumNArgs(int n);
ArgRule RangeArgs(int min, int max);
// Every argument must be one of `valid`.
ArgRule OnlyValidArgs(std::vector<std::string> valid);
// The rules in order; the first error wins.
ArgRule MatchAll(std::vector<ArgRule> rules);

} // namespace dorvane::cli
