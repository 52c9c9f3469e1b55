/*
 * Pins the exact help and usage text, first on a small hand-built command tree and then on the
 * tree from NewRootCommand. The Layout fixture builds root, grp and leaf with names, descriptions
 * and flags chosen so that each exercises a listing rule. Its tests compare whole strings, so
 * spacing, blank lines, order and the final newline all count. A change to the fixture therefore
 * usually means changing several expected texts together.
 */
#include "cli/help.hpp"
#include "cli/root.hpp"

#include <gtest/gtest.h>

namespace dorvane::cli {
namespace {

// Builds a command that does nothing and succeeds, with Use holding both the name and its argument
// pattern. The group decides under which heading the root's help lists it.
std::unique_ptr<Command> command(std::string use, std::string shortText, std::string group = "") {
    auto c = std::make_unique<Command>();
    c->Use = std::move(use);
    c->Short = std::move(shortText);
    c->Group = std::move(group);
    c->Run = [](Invocation&) -> base::Status { return {}; };
    return c;
}

// A root with every kind of flag and children that test the listing rules.
class Layout : public ::testing::Test {
protected:
    Layout() {
        root.Use = "dorvane";
        root.Short = "Root short";
        // The expected help opens with Short, so this text appearing anywhere would fail the root
        // test.
        root.Long = "Not shown";
        // Flags set here show up under "Global Flags" in the help of every level of this tree,
        // while a command's own flags get a separate "Flags" section.
        root.PersistentFlags = {
            BoolFlag("help", "h", "help for dorvane"),
            StringFlag("server", "s", "http://x", "API server URL"),
        };
        root.Run = [](Invocation&) -> base::Status { return {}; };
        // Added before alpha but expected after it, which shows that the listing sorts by name.
        // Its ARG is left out of the listing.
        root.AddCommand(command("zeta ARG", "Last task", "task"));
        root.AddCommand(command("alpha", "First task", "task"));
        // Without a short description it is missing from the expected root help.
        root.AddCommand(command("quiet", "", "task"));
        // Longer than the name column, so a single space follows the name and the description
        // moves to the right instead of the name being cut.
        root.AddCommand(command("a-command-name-of-25-chars", "Long name", "common"));
        // Belongs to no group, and no heading of the root's help shows it.
        root.AddCommand(command("help [command]", "Help about any command"));
        auto leaf = command("leaf NAME [MORE]", "A leaf");
        // Registered out of order on purpose for the sorting: port comes first here, kind first in
        // the help. Defaults are shown for 8080 and "scenario", but not for the zero integer, the
        // array or the boolean.
        leaf->Flags = {
            IntFlag("port", "", 8080, "Port"),
            StringFlag("kind", "k", "scenario", "Kind"),
            StringArrayFlag("set", "", "Values"),
            BoolFlag("yes", "y", "Skip prompt"),
            IntFlag("zero", "", 0, "No default shown"),
        };
        // The reference stays usable because the tree owns the command; within this constructor it
        // hides the method of the same name.
        auto& group = root.AddCommand(command("grp", "A group", "service"));
        group.Run = nullptr;
        // Ownership passes to the tree here, so the local pointer is empty afterwards and leaf()
        // looks the command up again.
        group.AddCommand(std::move(leaf));
        // Has no description, which separates the two texts: HelpText leaves it out and UsageText
        // lists it with a blank description.
        group.AddCommand(command("empty", ""));
        group.AddCommand(command("b", "Second"));
    }

    // Dereferenced without a null check, which relies on the constructor having added both
    // children under these names.
    const Command& group() const { return *root.FindChild("grp"); }
    const Command& leaf() const { return *group().FindChild("leaf"); }

    Command root;
};

// Ends without a newline because what follows differs: a blank line and the closing hint in most
// texts, a single newline in the usage of a leaf.
constexpr std::string_view kGlobal =
    "  -h, --help            help for dorvane\n"
    "  -s, --server string   API server URL (default \"http://x\")";

// The headings come in a fixed order, not an alphabetical one, and are printed even with nothing
// under them, as for "Deploy Commands:".
TEST_F(Layout, RootVariant) {
    EXPECT_EQ(HelpText(root),
              std::string("Root short\n\n"
                          "Usage:\n  dorvane [FLAGS] COMMAND\n\n"
                          "Service Commands:\n"
                          "  grp                    A group\n\n"
                          "Deploy Commands:\n\n"
                          "Task Commands:\n"
                          "  alpha                  First task\n"
                          "  zeta                   Last task\n\n"
                          "Asset Management Commands:\n\n"
                          "Repository Commands:\n\n"
                          "Common Commands:\n"
                          "  a-command-name-of-25-chars Long name\n\n"
                          "Global Flags:\n") +
                  std::string(kGlobal) +
                  "\n\nUse \"dorvane [command] --help\" for more information about a command.\n");
}

// Below the root there is a single "Available Commands:" list, whatever group the children have.
// grp has no flags of its own, so the "Flags:" section is absent rather than empty.
TEST_F(Layout, GroupVariant) {
    EXPECT_EQ(HelpText(group()),
              std::string("A group\n\n"
                          "Usage:\n  dorvane grp [FLAGS] COMMAND\n\n"
                          "Available Commands:\n"
                          "  b                      Second\n"
                          "  leaf                   A leaf\n\n"
                          "Global Flags:\n") +
                  std::string(kGlobal) +
                  "\n\nUse \"dorvane grp [command] --help\" for more information about a "
                  "command.\n");
}

// Flags without a shorthand are indented so that the long names line up. The closing hint appears
// even though leaf has no children.
TEST_F(Layout, LeafVariant) {
    EXPECT_EQ(HelpText(leaf()),
              std::string("A leaf\n\n"
                          "Usage:\n  dorvane grp leaf NAME [MORE] [flags]\n\n"
                          "Flags:\n"
                          "  -k, --kind string       Kind (default \"scenario\")\n"
                          "      --port int          Port (default 8080)\n"
                          "      --set stringArray   Values\n"
                          "  -y, --yes               Skip prompt\n"
                          "      --zero int          No default shown\n\n"
                          "Global Flags:\n") +
                  std::string(kGlobal) +
                  "\n\nUse \"dorvane grp leaf [command] --help\" for more information about a "
                  "command.\n");
}

// For a leaf, the usage text is its help without the opening description and the closing hint.
TEST_F(Layout, UsageSummaries) {
    EXPECT_EQ(UsageText(leaf()),
              "Usage:\n  dorvane grp leaf NAME [MORE] [flags]\n\n"
              "Flags:\n"
              "  -k, --kind string       Kind (default \"scenario\")\n"
              "      --port int          Port (default 8080)\n"
              "      --set stringArray   Values\n"
              "  -y, --yes               Skip prompt\n"
              "      --zero int          No default shown\n\n"
              "Global Flags:\n" +
                  std::string(kGlobal) + "\n");
    // For a group, the usage line ends in "[command]" instead of "[FLAGS] COMMAND", and the name
    // column is narrower than in the help.
    EXPECT_EQ(UsageText(group()),
              "Usage:\n  dorvane grp [command]\n\n"
              "Available Commands:\n"
              "  b           Second\n"
              "  empty       \n"
              "  leaf        A leaf\n\n"
              "Global Flags:\n" +
                  std::string(kGlobal) +
                  "\n\nUse \"dorvane grp [command] --help\" for more information about a "
                  "command.\n");
}

TEST(Strip, RemovesTheNameAndTrims) {
    EXPECT_EQ(Strip("deploy TARGET [ACTION]", "deploy"), "TARGET [ACTION]");
    EXPECT_EQ(Strip("version", "version"), "");
    // The name does not occur in this text, so only the blanks at both ends go.
    EXPECT_EQ(Strip("  other  ", "deploy"), "other");
}

// Uses the real flags and descriptions, so rewording one of them, or adding a global flag to the
// root, has to be matched here.
TEST(RealTree, DeployHelp) {
    auto root = NewRootCommand();
    const Command* deploy = root->FindChild("deploy");
    // Stops the test here if the command is missing, since the pointer is dereferenced below.
    ASSERT_NE(deploy, nullptr);
    EXPECT_EQ(
        HelpText(*deploy),
        "Run a deployment task\n\n"
        "Usage:\n  dorvane deploy TARGET [ACTION] [flags]\n\n"
        "Flags:\n"
        "      --force-update      Force update template from remote repository before execution\n"
        "  -k, --kind string       Deployment type: scenario or plugin (auto-detected if not "
        "specified)\n"
        "      --raw               Show log messages unescaped (playbook colours) when output is "
        "a terminal\n"
        "      --set stringArray   Configuration parameters in key=value format (can be specified "
        "multiple times)\n"
        "  -w, --watch             Watch deployment progress and logs (Ctrl+C to stop)\n\n"
        "Global Flags:\n"
        "      --api-key string    API key for server authentication\n"
        "  -c, --config string     config file (default is ~/.dorvane/client.yaml)\n"
        "  -h, --help              help for dorvane\n"
        "  -s, --server string     API server URL (default \"http://localhost:8080\")\n"
        "      --tls-ca string     CA certificate file for TLS verification (for self-signed "
        "certs)\n"
        "      --tls-skip-verify   Skip TLS certificate verification (for development only)\n\n"
        "Use \"dorvane deploy [command] --help\" for more information about a command.\n");
}

// Commands() returns the children as they were added, unlike the sorted help listing: version
// comes before cancel. A new top-level command needs its name at the matching position.
TEST(RealTree, ChildrenInRegistrationOrder) {
    auto root = NewRootCommand();
    std::vector<std::string> names;
    for (const auto& child : root->Commands()) {
        names.push_back(child->Name());
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"version",
                                        "server",
                                        "deploy",
                                        "show",
                                        "rm",
                                        "cancel",
                                        "logs",
                                        "template",
                                        "repo",
                                        "completion",
                                        "help"}));
}

} // namespace
} // namespace dorvane::cli
