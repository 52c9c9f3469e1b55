/*
 * Resolves a command line to a command in the tree and runs it. find() descends one sub-command
 * word at a time and takes each matched word out of the arguments. Execute rejects an unknown
 * first word of the root, then run() parses what is left with CLI11 into an Invocation and goes on
 * to the help text or to the hook and the action. FindCommand stops after the lookup and runs
 * nothing. Commands are held by pointer into the caller's tree, which must outlive the results.
 */
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "cli/command.hpp"
#include "cli/help.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <ostream>

namespace dorvane::cli {

namespace {

// The result points into `flags`, so callers keep that vector in a local for as long as they use
// the pointer.
const Flag* findFlag(const std::vector<Flag>& flags, std::string_view name, bool shorthand) {
    for (const auto& flag : flags) {
        if ((shorthand ? flag.Shorthand : flag.Name) == name) {
            return &flag;
        }
    }
    return nullptr;
}

// Whether `arg` is a flag whose value is the next argument ("--config x",
// "-c x"). Unknown long flags are assumed to take one, as the flag parser
// will reject them anyway.
bool takesNextArg(std::string_view arg, const std::vector<Flag>& flags) {
    // "--config=x" carries its value in the same argument, so the next one is an ordinary word
    // again.
    if (arg.find('=') != std::string_view::npos) {
        return false;
    }
    if (arg.starts_with("--")) {
        const Flag* flag = findFlag(flags, arg.substr(2), false);
        return flag == nullptr || flag->Type != FlagType::Bool;
    }
    // Just the two-character form counts: "-cx" already holds more than the flag letter, and a
    // lone "-" is too short to name a flag.
    if (arg.starts_with("-") && arg.size() == 2) {
        const Flag* flag = findFlag(flags, arg.substr(1), true);
        return flag == nullptr || flag->Type != FlagType::Bool;
    }
    return false;
}

// The words of `args` that are neither flags nor flag values, up to "--".
std::vector<std::string> stripFlags(const std::vector<std::string>& args, const Command& command) {
    const auto flags = command.AllFlags();
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            break;
        }
        // The value is skipped with its flag, so "--config web deploy" gives the single word
        // "deploy" and "web" is not tried as a command name.
        if (takesNextArg(arg, flags)) {
            ++i;
        } else if (!arg.empty() && arg.front() != '-') {
            words.push_back(arg);
        }
    }
    return words;
}

// `args` without the first word equal to `name` that is not a flag value.
std::vector<std::string>
withoutWord(std::vector<std::string> args, const std::string& name, const Command& command) {
    // Walks the arguments just as stripFlags does, so the word erased is the one stripFlags
    // returned first. With `name` "deploy", "--config deploy deploy" loses its last word and keeps
    // the flag's value.
    const auto flags = command.AllFlags();
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            break;
        }
        if (takesNextArg(args[i], flags)) {
            ++i;
        } else if (args[i] == name) {
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    return args;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can have.
    std::ranges::transform(
        out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Edit distance (insert, delete, replace, each costing 1) kept in a single row: after round i,
// row[j] is the distance between the first i characters of `a` and the first j of `b`. For "lst"
// and "list" the row starts as 0 1 2 3 4 and ends as 3 2 2 2 1, so the result is 1.
std::size_t levenshtein(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before the overwrite, since the next column needs this old value as its
            // diagonal.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

constexpr std::size_t kSuggestionDistance = 2;

// "\n\nDid you mean this?\n\t<name>\n..." for the sub-commands of `command`
// close to `typed` (in registration order), or nothing.
std::string suggestions(const Command& command, const std::string& typed) {
    std::string out;
    const std::string wanted = lower(typed);
    for (const auto& child : command.Commands()) {
        if (child->Name() == "help" || (!child->Run && !child->HasSubCommands())) {
            continue;
        }
        const std::string name = lower(child->Name());
        // The prefix test catches abbreviations that the distance would miss: "dep" is 3 edits
        // away from "deploy" but still suggests it.
        if (levenshtein(wanted, name) <= kSuggestionDistance || name.starts_with(wanted)) {
            out += "\t" + child->Name() + "\n";
        }
    }
    return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

// `args` keeps the flags, their values and the remaining words; just the names of the commands
// passed on the way down are gone.
struct Found {
    const Command* command = nullptr;
    std::vector<std::string> args;
};

// Each round rescans with the flags of the command reached so far, because which words are flag
// values depends on that command. A match removes one word, so the loop ends when the words run
// out or the first one names no child; later words are not tried.
Found find(const Command& root, std::vector<std::string> args) {
    const Command* command = &root;
    for (;;) {
        const auto words = stripFlags(args, *command);
        if (words.empty()) {
            break;
        }
        Command* next = command->FindChild(words.front());
        if (next == nullptr) {
            break;
        }
        args = withoutWord(std::move(args), words.front(), *command);
        command = next;
    }
    return Found{command, std::move(args)};
}

// "strconv.ParseBool" accepts these spellings on the command line.
std::optional<bool> parseBool(std::string_view text) {
    for (const auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == t) {
            return true;
        }
    }
    for (const auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == f) {
            return false;
        }
    }
    return std::nullopt;
}

// Reads an optional sign, then a base prefix: "0x1F" is 31, "-0b101" is -5, "0o17" is 15, and a
// bare leading zero means octal, so "010" is 8.
base::Result<std::int64_t> parseInt(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    // The size checks leave at least one digit after a prefix. "0" alone stays decimal, while "0x"
    // falls through to the octal case and fails there on the "x".
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
        base = 2;
        digits.remove_prefix(2);
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
        base = 8;
        digits.remove_prefix(2);
    } else if (digits.size() > 1 && digits[0] == '0') {
        base = 8;
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // On overflow std::from_chars still moves `end` past all the digits, so this test comes first
    // and trailing junk after a huge number is reported as bad syntax, not as out of range. The
    // unsigned target also makes a second sign, as in "--5", a syntax error.
    if (digits.empty() || end != digits.data() + digits.size() ||
        (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
        return base::Errorf("strconv.ParseInt: parsing %q: invalid syntax", text);
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative side reaches one further, so that -9223372036854775808 is accepted while the
    // same digits without the sign are not.
    if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
        return base::Errorf("strconv.ParseInt: parsing %q: value out of range", text);
    }
    // The subtraction is done unsigned, where it wraps by definition; negating the smallest 64-bit
    // value as a signed number would overflow.
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

std::string displayName(const Flag& flag) {
    return flag.Shorthand.empty() ? "--" + flag.Name : "-" + flag.Shorthand + ", --" + flag.Name;
}

base::Error unknownFlag(std::string_view arg) {
    if (arg.starts_with("--")) {
        // For "--name=1" this cuts out "name". Without "=" the length wraps to a huge number,
        // which substr limits to the end of the text.
        return base::Errorf("unknown flag: --%s", arg.substr(2, arg.find('=') - 2));
    }
    return base::Errorf("unknown shorthand flag: '%s' in %s", arg.substr(1, 1), arg);
}

// The value flag that ends the arguments without its value.
base::Error missingValue(const std::vector<Flag>& flags, const std::vector<std::string>& args) {
    // Searches for the argument spelled like the last one, since a flag can lack its value just
    // when nothing follows it. A closing "-c" gives "'c' in -c"; forms not recognised here get the
    // general message below.
    for (const auto& arg : args) {
        if (arg.starts_with("--")) {
            if (findFlag(flags, arg.substr(2), false) != nullptr && arg == args.back()) {
                return base::Errorf("flag needs an argument: %s", arg);
            }
        } else if (arg.starts_with("-") && arg.size() == 2 && arg == args.back()) {
            return base::Errorf("flag needs an argument: '%s' in %s", arg.substr(1), arg);
        }
    }
    return base::Error("flag needs an argument");
}

// Parses `args` against `flags` into `invocation`: flag values (the last
// occurrence wins, string arrays collect every occurrence) and positional
// arguments, which may appear among the flags; "--" ends the flags.
base::Status parseFlags(Invocation& invocation,
                        const std::vector<Flag>& flags,
                        const std::vector<std::string>& args) {
    CLI::App app;
    // One list per flag, at the same index. CLI11 keeps references to these lists until parse()
    // fills them, so the outer vector must have its full size before the first flag is registered.
    std::vector<std::vector<std::string>> given(flags.size());
    std::vector<std::string> positionals;
    try {
        // Removes CLI11's built-in help flag, so that "help" is an ordinary entry of the flag
        // table and run() decides what it prints.
        app.set_help_flag();
        // Unknown flags are then collected in remaining() instead of thrown, and unknownFlag can
        // word the error.
        app.allow_extras(true);
        for (std::size_t i = 0; i < flags.size(); ++i) {
            const Flag& flag = flags[i];
            std::string names = "--" + flag.Name;
            if (!flag.Shorthand.empty()) {
                names = "-" + flag.Shorthand + "," + names;
            }
            if (flag.Type == FlagType::Bool) {
                // A bare flag is recorded as "true" and "--name=false" as "false", so both forms
                // reach parseBool as text.
                app.add_flag(names + "{true}", given[i]);
            } else {
                // Each occurrence takes exactly one value and leaves the words after it to the
                // positionals; take_all keeps the repeats, from which the loop below picks the
                // last or passes on the whole list.
                app.add_option(names, given[i])->expected(1)->allow_extra_args(false)->take_all();
            }
        }
        app.add_option("args", positionals);
        // CLI11 consumes its argument vector from the back.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ArgumentMismatch&) {
        return missingValue(flags, args);
    } catch (const CLI::Error& e) {
        // Also a flag table CLI11 rejects (two flags with one short form).
        return base::Error(e.what());
    }
    // CLI11 reports the "--" that ended the flags among the extras.
    for (const auto& extra : app.remaining()) {
        if (extra != "--") {
            return unknownFlag(extra);
        }
    }

    for (std::size_t i = 0; i < flags.size(); ++i) {
        const Flag& flag = flags[i];
        const bool changed = !given[i].empty();
        // An absent flag runs its default through the same conversion, so a Bool or Int flag whose
        // Default doesn't parse fails even when the user never typed it.
        const std::string& text = changed ? given[i].back() : flag.Default;
        auto invalid = [&](const base::Error& cause) {
            return base::Errorf(
                "invalid argument %q for %q flag: %w", text, displayName(flag), cause);
        };
        switch (flag.Type) {
        case FlagType::Bool: {
            auto value = parseBool(text);
            if (!value) {
                return invalid(base::Errorf("strconv.ParseBool: parsing %q: invalid syntax", text));
            }
            invocation.Set(flag.Name, *value, changed);
            break;
        }
        case FlagType::Int: {
            auto value = parseInt(text);
            if (!value) {
                return invalid(value.error());
            }
            invocation.Set(flag.Name, *value, changed);
            break;
        }
        case FlagType::String:
            invocation.Set(flag.Name, text, changed);
            break;
        case FlagType::StringArray:
            // Passes the collected list, not `text`: an absent array flag is an empty list
            // whatever its Default says.
            invocation.Set(flag.Name, given[i], changed);
            break;
        }
    }
    invocation.Args = std::move(positionals);
    return {};
}

// A default doesn't satisfy a required flag; it has to be typed. All missing names go into one
// message, the separator closing and reopening the quotes: required flag(s) "a", "b" not set.
base::Status checkRequiredFlags(const Invocation& invocation, const std::vector<Flag>& flags) {
    std::string missing;
    for (const auto& flag : flags) {
        if (flag.Required && !invocation.Changed(flag.Name)) {
            missing += (missing.empty() ? "" : "\", \"") + flag.Name;
        }
    }
    if (!missing.empty()) {
        return base::Errorf("required flag(s) \"%s\" not set", missing);
    }
    return {};
}

// Parse flags; help if asked for (or for a group command); validate the
// arguments; the nearest persistent pre-run hook; required flags; the action.
base::Status run(const Command& command,
                 const std::vector<std::string>& args,
                 std::ostream& out,
                 std::ostream& err) {
    const auto flags = command.AllFlags();
    Invocation invocation(command, out, err);
    DORVANE_TRY(parseFlags(invocation, flags, args));
    // Comes after parsing, so a malformed flag is an error even next to "--help", but before the
    // other checks, so help needs no valid arguments, hook or required flags.
    if (invocation.GetBool("help") || !command.Run) {
        out << HelpText(command);
        return {};
    }
    if (command.Args) {
        DORVANE_TRY(command.Args(command, invocation.Args));
    }
    // Starts at the command itself and stops at the first hook found. A hook on a group thus
    // covers its children, except those below a command with a hook of its own.
    for (const Command* c = &command; c != nullptr; c = c->Parent()) {
        if (c->PersistentPreRun) {
            DORVANE_TRY(c->PersistentPreRun(invocation));
            break;
        }
    }
    DORVANE_TRY(checkRequiredFlags(invocation, flags));
    return command.Run(invocation);
}

// A first word that names no sub-command of the root is a mistyped command,
// not an argument: the root takes none.
base::Status checkUnknownCommand(const Found& found) {
    const Command& command = *found.command;
    // Below the root an unmatched word is left in place and becomes a positional argument in
    // run().
    if (!command.Args && command.Parent() == nullptr && command.HasSubCommands()) {
        if (const auto words = stripFlags(found.args, command); !words.empty()) {
            return base::Errorf("unknown command %q for %q%s",
                                words.front(),
                                command.CommandPath(),
                                suggestions(command, words.front()));
        }
    }
    return {};
}

} // namespace

base::Result<const Command*> FindCommand(const Command& root,
                                         const std::vector<std::string>& args) {
    const Found found = find(root, args);
    DORVANE_TRY(checkUnknownCommand(found));
    return found.command;
}

base::Status
Execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const Found found = find(root, args);
    const Command* command = found.command;
    const auto& rest = found.args;
    // Fails before any flag is parsed, and prints a one-line hint in place of the usage summary
    // that other errors get.
    if (auto known = checkUnknownCommand(found); !known) {
        err << "Error: " << known.error().message() << "\n";
        err << "Run '" << command->CommandPath() << " --help' for usage.\n";
        return known;
    }

    auto status = run(*command, rest, out, err);
    if (!status) {
        // Errors quote server answers (messages, task errors, status texts),
        // so the line is made safe for the terminal and kept to one line.
        err << "Error: " << base::EscapeControls(status.error().message(), base::LineBreaks::Escape)
            << "\n";
        err << UsageText(*command) << "\n";
    }
    return status;
}

} // namespace dorvane::cli
