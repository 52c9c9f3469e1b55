/*
 * Generates a bash completion script as text from the command tree. Each command becomes one
 * branch of a shell `case` that sets the word lists for its path, and a second shell function
 * walks the typed words to find the path and then offers matches. Both sides must build paths
 * alike: `key` joins names with underscores here, and the shell code appends "_" and the word as
 * it descends. The lists are separated by spaces, so an entry must not contain one.
 */
#include "cli/completion.hpp"

namespace dorvane::cli {

namespace {

std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
}

// The identifier of a command path in the script: "dorvane_template_list".
std::string key(const Command& command) {
    std::string path = command.CommandPath();
    for (char& c : path) {
        if (c == ' ') {
            c = '_';
        }
    }
    return path;
}

// Writes the branch of `command`, then recurses so that every command below it gets its own
// branch.
void addCase(const Command& command, std::string& out) {
    std::vector<std::string> subcommands;
    for (const Command* child : command.SortedCommands()) {
        subcommands.push_back(child->Name());
    }
    // Kept apart from `subcommands` because the script descends only on a sub-command name; a
    // ValidArgs entry is offered but does not change the path.
    std::vector<std::string> words = subcommands;
    words.insert(words.end(), command.ValidArgs.begin(), command.ValidArgs.end());
    std::vector<std::string> flags;
    std::vector<std::string> valueFlags;
    for (const auto& flag : command.AllFlags()) {
        flags.push_back("--" + flag.Name);
        if (!flag.Shorthand.empty()) {
            flags.push_back("-" + flag.Shorthand);
        }
        // A bool flag takes no following word. Listing it here would make the script step over the
        // next word, which may be a sub-command.
        if (flag.Type != FlagType::Bool) {
            valueFlags.push_back("--" + flag.Name);
            if (!flag.Shorthand.empty()) {
                valueFlags.push_back("-" + flag.Shorthand);
            }
        }
    }
    out += "        " + key(command) + ")\n";
    out += "            subcommands=\"" + join(subcommands) + "\"\n";
    out += "            words=\"" + join(words) + "\"\n";
    out += "            flags=\"" + join(flags) + "\"\n";
    out += "            value_flags=\"" + join(valueFlags) + "\"\n";
    out += "            ;;\n";
    for (const Command* child : command.SortedCommands()) {
        addCase(*child, out);
    }
}

} // namespace

std::string BashCompletionScript(const Command& root) {
    const std::string name = root.Name();
    // For a root named "dorvane" this is "_dorvane", and the helper that sets the lists becomes
    // "__dorvane_words".
    const std::string fn = "_" + name;
    std::string out;
    out += "# bash completion for " + name + "\n";
    out += "#\n# Load it in the current shell with:  source <(" + name + " completion bash)\n\n";

    out += "# Sets subcommands, words (sub-commands and arguments to offer), flags and\n";
    out += "# value_flags (flags whose value is the next word) for the command path $1.\n";
    out += "_" + fn + "_words()\n{\n    case \"$1\" in\n";
    addCase(root, out);
    // An unknown path returns before any assignment, so the lists keep their earlier values.
    out += "        *)\n            return 1\n            ;;\n    esac\n}\n\n";

    out += fn + "()\n{\n";
    // The helper can fill this function's `local` variables because bash scoping is dynamic. The
    // walk stops before the cursor, so a half-typed word is not taken for a sub-command. In
    // "dorvane deploy -k plugin", `deploy` moves the path to dorvane_deploy and reloads the lists,
    // whose value_flags then let `-k` skip "plugin". The spaces around both sides of each list
    // test force whole-word matches; without them `-k` would match inside `--kind`.
    out += R"(    local cur="${COMP_WORDS[COMP_CWORD]}"
    local path=)" +
           name + R"( subcommands words flags value_flags word i
    _)" + fn +
           R"(_words "$path"
    # Walk the words before the cursor: descend into sub-commands and step
    # over flag values, so that "--config x template" still finds "template".
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${COMP_WORDS[i]}"
        case "$word" in
            --)
                COMPREPLY=()
                return 0
                ;;
            -*=* | =)
                ;;
            -*)
                if [[ " $value_flags " == *" $word "* ]]; then
                    ((i++))
                fi
                ;;
            *)
                if [[ " $subcommands " == *" $word "* ]]; then
                    path="${path}_${word}"
                    _)" +
           fn + R"(_words "$path"
                fi
                ;;
        esac
    done
    # A flag value: leave it to bash's default completion (file names).
    if ((COMP_CWORD > 1)) && [[ " $value_flags " == *" ${COMP_WORDS[COMP_CWORD - 1]} "* ]]; then
        COMPREPLY=()
        return 0
    fi
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$flags" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
    fi
    return 0
}

)";
    // With `-o default`, bash completes file names when COMPREPLY is empty; the branches for flag
    // values and for `--` rely on this.
    out += "complete -o default -F " + fn + " " + name + "\n";
    return out;
}

} // namespace dorvane::cli
