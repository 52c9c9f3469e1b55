#include "base/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace dorvane::base {
namespace {

// Points $HOME at a fixed directory for the life of the object.
class ScopedHome {
public:
    explicit ScopedHome(const char* home) {
        if (const char* old = std::getenv("HOME")) {
            saved = old;
        }
        ::setenv("HOME", home, 1);
    }
    ~ScopedHome() {
        if (saved) {
            ::setenv("HOME", saved->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    std::optional<std::string> saved;
};

struct ExpandCase {
    std::string name;
    std::string path;
    std::string want;  // "$CWD" stands for the working directory
};

class ExpandPathTest : public testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandPathTest, GivesAbsoluteCleanPath) {
    ScopedHome home("/home/alice");
    const std::string cwd = std::filesystem::current_path().string();
    std::string want = GetParam().want;
    if (want.starts_with("$CWD")) {
        want = CleanPath(cwd + want.substr(4));
    }
    auto got = ExpandPath(GetParam().path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ExpandPathTest,
    testing::Values(ExpandCase{"home_prefix", "~/.dorvane/server", "/home/alice/.dorvane/server"},
                    ExpandCase{"home_alone", "~/", "/home/alice"},
                    ExpandCase{"home_then_dotdot", "~/../bob//x/", "/home/bob/x"},
                    ExpandCase{"lone_tilde_is_literal", "~", "$CWD/~"},
                    ExpandCase{"tilde_user_is_literal", "~bob/x", "$CWD/~bob/x"},
                    ExpandCase{"relative", "./logs/../dorvane.log", "$CWD/dorvane.log"},
                    ExpandCase{"empty_is_cwd", "", "$CWD"},
                    ExpandCase{"absolute_cleaned", "/a/./b/../c//d/", "/a/c/d"},
                    ExpandCase{"dotdot_above_root", "/../../x", "/x"}),
    [](const auto& param) { return param.param.name; });

TEST(CleanPathTest, KeepsLeadingDotDotOfRelativePaths) {
    EXPECT_EQ(CleanPath("../../a/./b/.."), "../../a");
    EXPECT_EQ(CleanPath("a/.."), ".");
    EXPECT_EQ(CleanPath("//"), "/");
}

}  // namespace
}  // namespace dorvane::base
