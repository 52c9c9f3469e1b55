/*
 * Tests the command tree: argument rules, flag parsing, the search for a sub-command, hooks, help
 * and error output. The rules are called directly through a parameterised suite. The rest goes
 * through Execute on a small tree whose hooks and actions append to a shared trace, so a test can
 * tell which steps ran and in which order. Output and errors go to separate string streams, which
 * lets a test check that one of them stayed empty.
 */
#include "cli/command.hpp"
#include "cli/help.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace dorvane::cli {
namespace {

// The name becomes part of the generated test name, so it must be unique and made of letters,
// digits and underscores.
struct ArgCase {
    std::string name;
    ArgRule rule;
    std::vector<std::string> args;
    std::string error; // "" = accepted
};

class ArgRules : public ::testing::TestWithParam<ArgCase> {};

// The command is placed under a root because the errors quote the full command path. For
// "completion [bash]" that path is "dorvane completion": just the first word of Use counts as the
// name.
TEST_P(ArgRules, AcceptOrExplain) {
    Command root;
    root.Use = "dorvane";
    auto child = std::make_unique<Command>();
    child->Use = "completion [bash]";
    // The tree takes ownership, so the returned reference is what remains usable after the move.
    const Command& command = root.AddCommand(std::move(child));
    auto result = GetParam().rule(command, GetParam().args);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(result) << result.error().message();
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), GetParam().error);
    }
}

using Args = std::vector<std::string>;

// The ranges are tried at and beyond their ends. MatchAll applies its rules in order and reports
// the first failure: with no arguments the count is reported, and with one wrong word the count
// passes and the word is rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ArgRules,
    ::testing::Values(
        ArgCase{"arbitrary", ArbitraryArgs(), Args{"a", "b", "c"}, ""},
        ArgCase{"exact_ok", ExactArgs(1), Args{"a"}, ""},
        ArgCase{"exact_none", ExactArgs(1), Args{}, "accepts 1 arg(s), received 0"},
        ArgCase{"exact_two", ExactArgs(1), Args{"a", "b"}, "accepts 1 arg(s), received 2"},
        ArgCase{"at_most_none", MaximumNArgs(1), Args{}, ""},
        ArgCase{
            "at_most_two", MaximumNArgs(1), Args{"a", "b"}, "accepts at most 1 arg(s), received 2"},
        ArgCase{"range_low", RangeArgs(1, 2), Args{}, "accepts between 1 and 2 arg(s), received 0"},
        ArgCase{"range_ends", RangeArgs(1, 2), Args{"a", "b"}, ""},
        ArgCase{"range_high",
                RangeArgs(1, 2),
                Args{"a", "b", "c"},
                "accepts between 1 and 2 arg(s), received 3"},
        ArgCase{"valid_arg", OnlyValidArgs({"bash"}), Args{"bash"}, ""},
        ArgCase{"invalid_arg",
                OnlyValidArgs({"bash"}),
                Args{"zsh"},
                "invalid argument \"zsh\" for \"dorvane completion\""},
        ArgCase{"all_count_first",
                MatchAll({ExactArgs(1), OnlyValidArgs({"bash"})}),
                Args{},
                "accepts 1 arg(s), received 0"},
        ArgCase{"all_then_valid",
                MatchAll({ExactArgs(1), OnlyValidArgs({"bash"})}),
                Args{"zsh"},
                "invalid argument \"zsh\" for \"dorvane completion\""}),
    [](const ::testing::TestParamInfo<ArgCase>& c) { return c.param.name; });

// A small tree whose hooks and actions record what ran and with which values.
class Tree : public ::testing::Test {
protected:
    // Each branch covers one situation: run has typed flags and a fixed argument count, grp has no
    // action of its own, own replaces the root hook, need has a required flag and fail returns an
    // error. The lambdas keep a pointer to the fixture, which owns the tree and so lives as long
    // as they do.
    Tree() {
        root.Use = "dorvane";
        root.Short = "Root";
        root.PersistentFlags = {
            StringFlag("config", "c", "", "config file"),
            BoolFlag("verbose", "v", "more output"),
            BoolFlag("help", "h", "help for dorvane"),
        };
        // Records before it judges the value, so a trace with this entry and no run entry shows
        // that the hook stopped the command.
        root.PersistentPreRun = [this](Invocation& inv) -> base::Status {
            trace.push_back("pre " + inv.Cmd().CommandPath() +
                            " config=" + inv.GetString("config"));
            if (inv.GetString("config") == "bad") {
                return base::Error("bad configuration");
            }
            return {};
        };
        root.Run = record();

        auto run = std::make_unique<Command>();
        run->Use = "run NAME";
        run->Short = "Run something";
        run->Args = ExactArgs(1);
        run->Flags = {
            IntFlag("count", "n", 3, "how many"),
            StringArrayFlag("tag", "t", "tags"),
            BoolFlag("dry", "", "dry run"),
            StringFlag("mode", "", "fast", "mode"),
        };
        // Copies the parsed values out, because the invocation is gone once Execute returns.
        // Changed is recorded beside dry and mode to tell a default from a value that was passed.
        run->Run = [this](Invocation& inv) -> base::Status {
            // Filled by position, so this list must follow the field order of Seen.
            last = Seen{inv.Args,
                        inv.GetInt("count"),
                        inv.GetStringArray("tag"),
                        inv.GetBool("dry"),
                        inv.Changed("dry"),
                        inv.GetString("mode"),
                        inv.Changed("mode"),
                        inv.GetString("config"),
                        inv.GetBool("verbose")};
            trace.push_back("run run");
            return {};
        };
        root.AddCommand(std::move(run));

        auto grp = std::make_unique<Command>();
        grp->Use = "grp";
        grp->Short = "A group";
        auto leaf = std::make_unique<Command>();
        leaf->Use = "leaf";
        leaf->Short = "A leaf";
        leaf->Run = record();
        grp->AddCommand(std::move(leaf));
        root.AddCommand(std::move(grp));

        auto own = std::make_unique<Command>();
        own->Use = "own";
        own->Short = "Own hook";
        // Leaves a different mark from the root hook, so the trace shows which of the two ran.
        own->PersistentPreRun = [this](Invocation&) -> base::Status {
            trace.push_back("own pre");
            return {};
        };
        own->Run = record();
        root.AddCommand(std::move(own));

        auto need = std::make_unique<Command>();
        need->Use = "need";
        need->Short = "Needs a flag";
        Flag url = StringFlag("url", "", "", "base URL");
        // Required is set on the flag itself; its default is empty, so the check cannot pass by
        // way of a default.
        url.Required = true;
        need->Flags = {url};
        need->Run = record();
        root.AddCommand(std::move(need));

        auto fail = std::make_unique<Command>();
        fail->Use = "fail";
        fail->Short = "Fails";
        // The percent sign shows that the message is printed as text and not taken as a format.
        fail->Run = [](Invocation&) -> base::Status { return base::Error("it broke: 100%"); };
        root.AddCommand(std::move(fail));
    }

    // The action used where a test needs to know just that a command ran, and which one.
    Action record() {
        return [this](Invocation& inv) -> base::Status {
            trace.push_back("run " + inv.Cmd().Name());
            return {};
        };
    }

    // Clears the streams and the trace first, so a test can run several commands and judge each
    // alone. It does not reset last, which keeps the values from the latest time run's action was
    // reached.
    base::Status execute(std::vector<std::string> args) {
        out.str("");
        err.str("");
        trace.clear();
        return Execute(root, args, out, err);
    }

    // Holds copies, so the values can be checked after the command has finished.
    struct Seen {
        std::vector<std::string> args;
        std::int64_t count = 0;
        std::vector<std::string> tags;
        bool dry = false;
        bool dryChanged = false;
        std::string mode;
        bool modeChanged = false;
        std::string config;
        bool verbose = false;
    };

    Command root;
    std::ostringstream out;
    std::ostringstream err;
    std::vector<std::string> trace;
    Seen last;
};

TEST_F(Tree, FlagsAndArgumentsMixFreely) {
    // Persistent flags work before the sub-command (-c) and after it (-v), and the argument x may
    // stand between flags. "a,b" stays one tag, since array flags collect one entry per use and do
    // not split at commas. --dry=false leaves the value at its default but still counts as
    // changed.
    ASSERT_TRUE(execute(
        {"-c", "cfg", "run", "--tag", "a,b", "x", "-n", "5", "-t", "c", "--dry=false", "-v"}));
    EXPECT_EQ(last.args, std::vector<std::string>{"x"});
    EXPECT_EQ(last.count, 5);
    EXPECT_EQ(last.tags, (std::vector<std::string>{"a,b", "c"}));
    EXPECT_FALSE(last.dry);
    EXPECT_TRUE(last.dryChanged);
    EXPECT_EQ(last.mode, "fast");
    EXPECT_FALSE(last.modeChanged);
    EXPECT_EQ(last.config, "cfg");
    EXPECT_TRUE(last.verbose);
    EXPECT_EQ(trace, (std::vector<std::string>{"pre dorvane run config=cfg", "run run"}));
}

TEST_F(Tree, ValuesAndEndOfFlags) {
    // The later count wins, so -n 2 replaces --count=1 although the spelling differs. After the
    // double dash, -n is an ordinary argument and needs no value.
    ASSERT_TRUE(execute({"run", "--count=1", "-n", "2", "--mode", "slow", "--", "-n"}));
    EXPECT_EQ(last.args, std::vector<std::string>{"-n"});
    EXPECT_EQ(last.count, 2);
    EXPECT_EQ(last.mode, "slow");
    EXPECT_TRUE(last.modeChanged);

    // A flag value that looks like a sub-command name is still a value.
    ASSERT_TRUE(execute({"--config", "grp", "run", "grp"}));
    EXPECT_EQ(last.config, "grp");
    EXPECT_EQ(last.args, std::vector<std::string>{"grp"});
}

TEST_F(Tree, SubCommandsAreFoundBehindFlags) {
    // To find leaf, the search must know that -c and --config take a value and -v does not;
    // otherwise x or y would be taken for a command name. The second value, y, overrides x.
    ASSERT_TRUE(execute({"--config", "x", "-v", "grp", "-c", "y", "leaf"}));
    EXPECT_EQ(trace, (std::vector<std::string>{"pre dorvane grp leaf config=y", "run leaf"}));
}

TEST_F(Tree, NearestPreRunHookRuns) {
    // Hooks do not add up: own has one itself, so the root's is not run.
    ASSERT_TRUE(execute({"own"}));
    EXPECT_EQ(trace, (std::vector<std::string>{"own pre", "run own"}));
    // With no arguments the root is the command, and its own hook and action run.
    ASSERT_TRUE(execute({}));
    EXPECT_EQ(trace, (std::vector<std::string>{"pre dorvane config=", "run dorvane"}));
}

TEST_F(Tree, HelpAndGroupsSkipEverythingElse) {
    // The second case breaks two rules at once, an argument too many and a configuration the hook
    // refuses, yet help still wins. A group without an action prints its help too, even when
    // followed by a word it does not know.
    for (const auto& args : {std::vector<std::string>{"run", "--help"},
                             std::vector<std::string>{"run", "a", "b", "-h", "-c", "bad"},
                             std::vector<std::string>{"grp"},
                             std::vector<std::string>{"grp", "whatever"}}) {
        ASSERT_TRUE(execute(args)) << args.front();
        EXPECT_TRUE(trace.empty());
        EXPECT_EQ(err.str(), "");
        EXPECT_EQ(out.str(), HelpText(*root.FindChild(args.front())));
    }
}

// Each check of the pipeline reports before the later ones run: arguments
// before the hook, the hook before required flags, required flags before the action.
TEST_F(Tree, ErrorsStopThePipelineInOrder) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
        std::vector<std::string> trace;
    };
    // An empty trace means the command failed before its hook, which holds for bad flags and wrong
    // argument counts. "need -c bad" breaks two rules and reports the hook's error, so the
    // required flag is checked after the hook.
    const Case cases[] = {
        {{"run"}, "accepts 1 arg(s), received 0", {}},
        {{"run", "x", "-c", "bad"}, "bad configuration", {"pre dorvane run config=bad"}},
        {{"need", "-c", "bad"}, "bad configuration", {"pre dorvane need config=bad"}},
        {{"need"}, "required flag(s) \"url\" not set", {"pre dorvane need config="}},
        {{"fail"}, "it broke: 100%", {"pre dorvane fail config="}},
        {{"run", "x", "--nope"}, "unknown flag: --nope", {}},
        {{"run", "x", "--nope=1"}, "unknown flag: --nope", {}},
        {{"run", "x", "-q"}, "unknown shorthand flag: 'q' in -q", {}},
        {{"run", "x", "-n"}, "flag needs an argument: 'n' in -n", {}},
        {{"run", "x", "--count"}, "flag needs an argument: --count", {}},
        {{"run", "x", "-n", "abc"},
         "invalid argument \"abc\" for \"-n, --count\" flag: strconv.ParseInt: parsing \"abc\": "
         "invalid syntax",
         {}},
        {{"run", "x", "--dry=maybe"},
         "invalid argument \"maybe\" for \"--dry\" flag: strconv.ParseBool: parsing \"maybe\": "
         "invalid syntax",
         {}},
    };
    for (const auto& c : cases) {
        auto result = execute(c.args);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_EQ(trace, c.trace) << c.error;
        // Works because each case puts the command name first. The usage shown is that of the
        // failing command and not of the root.
        const Command* failing = root.FindChild(c.args.front());
        EXPECT_EQ(err.str(), "Error: " + c.error + "\n" + UsageText(*failing) + "\n");
        EXPECT_EQ(out.str(), "");
    }
}

TEST_F(Tree, UnknownCommandSuggestsCloseNames) {
    struct Case {
        std::string word;
        std::string suggestions;
    };
    // Suggestions come in the order the commands were added. "rnu" is two edits away from run, and
    // "GR" is the start of grp once case is ignored. "n" starts need and is two insertions away
    // from both run and own, while "foo" is at least three edits from each name.
    const Case cases[] = {
        {"foo", ""},
        {"rnu", "\n\nDid you mean this?\n\trun\n"},
        {"GR", "\n\nDid you mean this?\n\tgrp\n"},
        {"n", "\n\nDid you mean this?\n\trun\n\town\n\tneed\n"},
    };
    for (const auto& c : cases) {
        // The flag in front shows that the first word which is not a flag is taken as the command
        // name.
        auto result = execute({"-v", c.word, "x"});
        ASSERT_FALSE(result);
        const std::string error =
            "unknown command \"" + c.word + "\" for \"dorvane\"" + c.suggestions;
        EXPECT_EQ(result.error().message(), error);
        EXPECT_EQ(err.str(), "Error: " + error + "\nRun 'dorvane --help' for usage.\n");
        EXPECT_TRUE(trace.empty());
    }
}

// The printed line is escaped, the error value itself is left as it came.
TEST_F(Tree, ErrorLineWritesOutTheControlsTheErrorCarries) {
    auto hostile = std::make_unique<Command>();
    hostile->Use = "hostile";
    hostile->Run = [](Invocation&) -> base::Status {
        // The message mixes an escape sequence, a line break and a byte that is not valid UTF-8.
        // Printed raw, it could change the terminal or look like a second line of output.
        return base::Error("server said: \x1b]0;t\x07\r\nFAKE \xff");
    };
    // The reference is kept for the usage text, since the pointer has been moved from.
    const Command& added = root.AddCommand(std::move(hostile));

    auto result = execute({"hostile"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "server said: \x1b]0;t\x07\r\nFAKE \xff");
    EXPECT_EQ(err.str(),
              "Error: server said: \\x1b]0;t\\x07\\r\\nFAKE \\xff\n" + UsageText(added) + "\n");
}

} // namespace
} // namespace dorvane::cli
