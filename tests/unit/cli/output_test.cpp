/*
 * Tests the one-line status messages at two levels: the pure formatter, which is told whether to
 * colour, and the Print functions, which take that choice from the loaded client configuration.
 * The formatter tests need no setup. The Print test loads a configuration first and then captures
 * standard output, since the setting is shared by the whole process.
 */
#include "cli/client_config.hpp"
#include "cli/output.hpp"
#include "support/capture_stdout.hpp"
#include "support/home_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

namespace dorvane::cli {
namespace {

TEST(FormatStatusLine, SymbolsAndColours) {
    struct Case {
        StatusKind kind;
        std::string colored;
        std::string plain;
    };
    const Case cases[] = {
        {StatusKind::Success, "\x1b[32m\u2713\x1b[0m msg\n", "\u2713 msg\n"},
        {StatusKind::Error, "\x1b[31m\u2717\x1b[0m msg\n", "\u2717 msg\n"},
        {StatusKind::Warning, "\x1b[33m\u26a0\x1b[0m msg\n", "\u26a0 msg\n"},
        {StatusKind::Info, "\x1b[34m\u2139\x1b[0m msg\n", "\u2139 msg\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatStatusLine(c.kind, "msg", true), c.colored);
        EXPECT_EQ(FormatStatusLine(c.kind, "msg", false), c.plain);
    }
}

using dorvane::testing::CaptureStdout;

// HOME and the working directory in fresh folders, so only the test's files count.
class Printers : public dorvane::testing::HomeFixture {
protected:
    // The configuration outlives the test, so it is loaded again after the base teardown;
    // otherwise the settings of this test's file could reach later tests.
    void TearDown() override {
        HomeFixture::TearDown();
        std::ignore = InitConfig("");
    }
};

TEST_F(Printers, FollowTheConfiguredColourSetting) {
    const auto file = dir.Write("c.yaml", "client:\n  output:\n    color: false\n");

    ASSERT_TRUE(InitConfig(file.string()));
    {
        CaptureStdout out;
        PrintSuccess("Task created: %s", "abc");
        // Text that may hold a percent sign goes in as an argument of "%s". Used as the format
        // itself, "50% done" would be read as a conversion.
        PrintError("%s", "50% done");
        PrintWarning("Task execution timed out after %v", std::chrono::minutes(30));
        PrintInfo("Status: %s", "running");
        EXPECT_EQ(out.Text(),
                  "\u2713 Task created: abc\n"
                  "\u2717 50% done\n"
                  "\u26a0 Task execution timed out after 30m0s\n"
                  "\u2139 Status: running\n");
    }

    // Loading a file that does not exist still succeeds and brings colour back, so nothing of the
    // earlier "color: false" survives a new InitConfig.
    ASSERT_TRUE(InitConfig((dir / "missing.yaml").string()));
    {
        CaptureStdout out;
        PrintSuccess("Task created: %s", "abc");
        EXPECT_EQ(out.Text(), "\x1b[32m\u2713\x1b[0m Task created: abc\n");
    }
}

TEST(FormatStatusLine, WritesOutControlsOfTheMessageButKeepsItsOwnColour) {
    // A line feed in the message is escaped too, which keeps a status on one line.
    EXPECT_EQ(FormatStatusLine(StatusKind::Info, "Status: \x1b[2J\rdone\nnext \u009b1m", true),
              "\x1b[34m\u2139\x1b[0m Status: \\x1b[2J\\rdone\\nnext \\u009b1m\n");
}

} // namespace
} // namespace dorvane::cli
