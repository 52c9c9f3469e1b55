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

// A scratch directory removed at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dorvane-files-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            root = pattern;
        }
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::filesystem::path operator/(const char* name) const { return root / name; }

private:
    std::filesystem::path root;
};

// Callers report the two halves of a record write differently, so every error
// must say which half failed, without losing the NotFound tag.
TEST(WriteFileAtomicTest, ErrorsNameTheFailedStep) {
    ScratchDir dir;

    auto noDir = WriteFileAtomic(dir / "absent" / "task.json", "{}", 0600);
    ASSERT_FALSE(noDir);
    ASSERT_NE(noDir.error().As<AtomicWriteStage>(), nullptr);
    EXPECT_EQ(noDir.error().As<AtomicWriteStage>()->step, AtomicWriteStage::Write);
    EXPECT_TRUE(noDir.error().Is<NotFound>());
    EXPECT_TRUE(noDir.error().message().starts_with("open ")) << noDir.error().message();

    // A non-empty directory cannot be replaced by a file: the rename fails
    // and the temporary file is cleaned up.
    std::filesystem::create_directories(dir / "target" / "child");
    auto blocked = WriteFileAtomic(dir / "target", "{}", 0600);
    ASSERT_FALSE(blocked);
    ASSERT_NE(blocked.error().As<AtomicWriteStage>(), nullptr);
    EXPECT_EQ(blocked.error().As<AtomicWriteStage>()->step, AtomicWriteStage::Rename);
    EXPECT_FALSE(std::filesystem::exists(dir / "target.tmp"));

    ASSERT_TRUE(WriteFileAtomic(dir / "task.json", "{\"id\":1}", 0600));
    auto written = ReadFile(dir / "task.json");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, "{\"id\":1}");
    auto info = Stat(dir / "task.json");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode, 0600u);
}

TEST(AppendFileTest, ErrorsNameTheFailedStep) {
    ScratchDir dir;

    auto noDir = AppendFile(dir / "absent" / "a.log", "x\n", 0600);
    ASSERT_FALSE(noDir);
    ASSERT_NE(noDir.error().As<AppendStage>(), nullptr);
    EXPECT_EQ(noDir.error().As<AppendStage>()->step, AppendStage::Open);
    EXPECT_TRUE(noDir.error().Is<NotFound>());

    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "/dev/full is needed to make a write fail";
    }
    auto full = AppendFile("/dev/full", "x\n", 0600);
    ASSERT_FALSE(full);
    ASSERT_NE(full.error().As<AppendStage>(), nullptr);
    EXPECT_EQ(full.error().As<AppendStage>()->step, AppendStage::Write);
    EXPECT_EQ(full.error().message(), "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace dorvane::base
