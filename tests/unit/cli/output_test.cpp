#include "cli/client_config.hpp"
#include "cli/output.hpp"
#include "support/temp_dir.hpp"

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

// Captures standard output for the life of the object.
class CaptureStdout {
public:
    CaptureStdout() : saved(std::cout.rdbuf(buffer.rdbuf())) {}
    ~CaptureStdout() { std::cout.rdbuf(saved); }
    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;
    std::string text() const { return buffer.str(); }

private:
    std::ostringstream buffer;
    std::streambuf* saved;
};

// HOME and the working directory in a fresh folder, so only the test's files count.
class Printers : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("HOME")) {
            savedHome = value;
        }
        savedCwd = std::filesystem::current_path();
        ::setenv("HOME", dir.path().c_str(), 1);
        std::filesystem::current_path(dir.path());
    }

    void TearDown() override {
        std::filesystem::current_path(savedCwd);
        if (savedHome) {
            ::setenv("HOME", savedHome->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        std::ignore = InitConfig("");
    }

    testing::TempDir dir;

private:
    std::optional<std::string> savedHome;
    std::filesystem::path savedCwd;
};

TEST_F(Printers, FollowTheConfiguredColourSetting) {
    const auto file = dir.Write("c.yaml", "client:\n  output:\n    color: false\n");

    ASSERT_TRUE(InitConfig(file.string()));
    {
        CaptureStdout out;
        PrintSuccess("Task created: %s", "abc");
        PrintError("%s", "50% done");
        PrintWarning("Task execution timed out after %v", std::chrono::minutes(30));
        PrintInfo("Status: %s", "running");
        EXPECT_EQ(out.text(),
                  "\u2713 Task created: abc\n"
                  "\u2717 50% done\n"
                  "\u26a0 Task execution timed out after 30m0s\n"
                  "\u2139 Status: running\n");
    }

    ASSERT_TRUE(InitConfig((dir / "missing.yaml").string()));
    {
        CaptureStdout out;
        PrintSuccess("Task created: %s", "abc");
        EXPECT_EQ(out.text(), "\x1b[32m\u2713\x1b[0m Task created: abc\n");
    }
}

} // namespace
} // namespace dorvane::cli
