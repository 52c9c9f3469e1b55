/*
 * Builds flag descriptions, holds the flag values of one run, links commands into a tree and makes
 * argument rules. A parent owns its children, while each child keeps a plain pointer back up;
 * paths, the root and inherited flags are found by climbing those pointers. Flag lists are worked
 * out afresh from the tree on each call, so a command must be attached to its parent before its
 * inherited flags are complete. Argument rules are closures that own their settings and report a
 * refusal as an error status.
 */
#include "cli/command.hpp"

#include "base/format.hpp"

#include <algorithm>

namespace dorvane::cli {

Flag BoolFlag(std::string name, std::string shorthand, std::string usage) {
    return Flag{std::move(name), std::move(shorthand), FlagType::Bool, "false", std::move(usage)};
}

Flag StringFlag(std::string name, std::string shorthand, std::string def, std::string usage) {
    return Flag{
        std::move(name), std::move(shorthand), FlagType::String, std::move(def), std::move(usage)};
}

// The default is kept as text like that of other flag types, so 4 is stored as "4".
Flag IntFlag(std::string name, std::string shorthand, std::int64_t def, std::string usage) {
    return Flag{std::move(name),
                std::move(shorthand),
                FlagType::Int,
                std::to_string(def),
                std::move(usage)};
}

Flag StringArrayFlag(std::string name, std::string shorthand, std::string usage) {
    return Flag{
        std::move(name), std::move(shorthand), FlagType::StringArray, "[]", std::move(usage)};
}

namespace {

// The pointer refers into the map itself, so it must not outlive the entry; null means the name is
// absent.
const Invocation::Value* lookup(const auto& flags, std::string_view name) {
    auto it = flags.find(name);
    return it == flags.end() ? nullptr : &it->second.value;
}

template <class T> T get(const auto& flags, std::string_view name) {
    if (const auto* v = lookup(flags, name)) {
        if (const T* typed = std::get_if<T>(v)) {
            return *typed;
        }
    }
    // Reached for an absent name and also for a value of another type: GetInt on an entry holding
    // text gives 0. Set must therefore store the variant alternative that the getter asks for.
    return T{};
}

void sortByName(std::vector<Flag>& flags) {
    std::ranges::sort(flags, {}, &Flag::Name);
}

} // namespace

std::string Invocation::GetString(std::string_view name) const {
    return get<std::string>(flags, name);
}

bool Invocation::GetBool(std::string_view name) const {
    return get<bool>(flags, name);
}

std::int64_t Invocation::GetInt(std::string_view name) const {
    return get<std::int64_t>(flags, name);
}

std::vector<std::string> Invocation::GetStringArray(std::string_view name) const {
    return get<std::vector<std::string>>(flags, name);
}

bool Invocation::Changed(std::string_view name) const {
    auto it = flags.find(name);
    return it != flags.end() && it->second.changed;
}

// A later call for the same name replaces both the value and the changed mark, so a default stored
// first gives way to a parsed value.
void Invocation::Set(const std::string& name, Value value, bool changed) {
    flags[name] = Entry{std::move(value), changed};
}

// `child` must not be null. The returned reference survives later additions, because growing the
// vector moves the owning pointers and not the commands.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
    child->parent = this;
    children.push_back(std::move(child));
    return *children.back();
}

// Without a space, find gives npos and substr keeps the whole text; "deploy TARGET [ACTION]" gives
// "deploy".
std::string Command::Name() const {
    return Use.substr(0, Use.find(' '));
}

std::string Command::CommandPath() const {
    return parent == nullptr ? Name() : parent->CommandPath() + " " + Name();
}

const Command& Command::Root() const {
    const Command* c = this;
    while (c->parent != nullptr) {
        c = c->parent;
    }
    return *c;
}

std::vector<const Command*> Command::SortedCommands() const {
    std::vector<const Command*> out;
    for (const auto& child : children) {
        out.push_back(child.get());
    }
    // Stable, so children of equal name stay in registration order.
    std::ranges::stable_sort(out, {}, [](const Command* c) { return c->Name(); });
    return out;
}

// The match is exact and case-sensitive, and the first registered child wins; null means no child
// has the name.
Command* Command::FindChild(std::string_view name) const {
    for (const auto& child : children) {
        if (child->Name() == name) {
            return child.get();
        }
    }
    return nullptr;
}

// Flags is copied first, so a persistent flag that repeats one of its names is dropped.
std::vector<Flag> Command::LocalFlags() const {
    std::vector<Flag> out = Flags;
    for (const auto& flag : PersistentFlags) {
        if (std::ranges::find(out, flag.Name, &Flag::Name) == out.end()) {
            out.push_back(flag);
        }
    }
    sortByName(out);
    return out;
}

std::vector<Flag> Command::InheritedFlags() const {
    // The nearest definition of a name wins, as a command's own flag shadows a
    // persistent flag of the same name further up.
    std::vector<Flag> own = LocalFlags();
    std::vector<Flag> out;
    for (const Command* c = parent; c != nullptr; c = c->parent) {
        for (const auto& flag : c->PersistentFlags) {
            // `own` hides names this command defines itself; `out` hides names already taken from
            // a closer ancestor, which works because the loop climbs from the parent upwards.
            const bool shadowed = std::ranges::find(own, flag.Name, &Flag::Name) != own.end() ||
                                  std::ranges::find(out, flag.Name, &Flag::Name) != out.end();
            if (!shadowed) {
                out.push_back(flag);
            }
        }
    }
    sortByName(out);
    return out;
}

std::vector<Flag> Command::AllFlags() const {
    std::vector<Flag> out = LocalFlags();
    // These are copies, so moving from them leaves the tree untouched. InheritedFlags has already
    // left out local names, so no check for duplicates is needed here.
    for (auto& flag : InheritedFlags()) {
        out.push_back(std::move(flag));
    }
    sortByName(out);
    return out;
}

ArgRule ArbitraryArgs() {
    return [](const Command&, const std::vector<std::string>&) -> base::Status { return {}; };
}

ArgRule ExactArgs(int n) {
    return [n](const Command&, const std::vector<std::string>& args) -> base::Status {
        // Compares by mathematical value: a plain comparison would convert a negative `n` to a
        // huge unsigned number.
        if (std::cmp_not_equal(args.size(), n)) {
            return base::Errorf("accepts %d arg(s), received %d", n, args.size());
        }
        return {};
    };
}

ArgRule MaximumNArgs(int n) {
    return [n](const Command&, const std::vector<std::string>& args) -> base::Status {
        if (std::cmp_greater(args.size(), n)) {
            return base::Errorf("accepts at most %d arg(s), received %d", n, args.size());
        }
        return {};
    };
}

// Both bounds are inclusive: RangeArgs(1, 2) refuses zero and three arguments.
ArgRule RangeArgs(int min, int max) {
    return [min, max](const Command&, const std::vector<std::string>& args) -> base::Status {
        if (std::cmp_less(args.size(), min) || std::cmp_greater(args.size(), max)) {
            return base::Errorf(
                "accepts between %d and %d arg(s), received %d", min, max, args.size());
        }
        return {};
    };
}

// An empty argument list passes, since there is nothing to refuse; combine this with a counting
// rule in MatchAll to demand an argument.
ArgRule OnlyValidArgs(std::vector<std::string> valid) {
    return [valid = std::move(valid)](const Command& command,
                                      const std::vector<std::string>& args) -> base::Status {
        for (const auto& arg : args) {
            if (std::ranges::find(valid, arg) == valid.end()) {
                return base::Errorf("invalid argument %q for %q", arg, command.CommandPath());
            }
        }
        return {};
    };
}

// An empty rule list accepts any arguments. Each rule must hold a callable, as calling an empty
// std::function throws.
ArgRule MatchAll(std::vector<ArgRule> rules) {
    return [rules = std::move(rules)](const Command& command,
                                      const std::vector<std::string>& args) -> base::Status {
        for (const auto& rule : rules) {
            DORVANE_TRY(rule(command, args));
        }
        return {};
    };
}

} // namespace dorvane::cli
