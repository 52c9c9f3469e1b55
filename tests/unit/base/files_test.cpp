/*
 * Exercises the path and file helpers against the real file system, mostly inside a scratch
 * directory that each test creates and removes. Small guard objects change process-wide state,
 * namely $HOME and the umask, and put it back when they go out of scope, so these tests must not
 * share a process with threads that depend on either. Failures are checked by the tags an error
 * carries, such as NotFound or the step that failed, and in places by the exact message.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dorvane::base {
namespace {

// Points $HOME at a fixed directory for the life of the object.
class ScopedHome {
public:
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // a change to the environment.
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
    // A copy would restore the variable a second time, perhaps after another guard had set it.
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    // Empty means HOME was not set at all, which differs from being set to an empty string.
    std::optional<std::string> saved;
};

struct ExpandCase {
    std::string name;
    std::string path;
    std::string want; // "$CWD" stands for the working directory
};

class ExpandPathTest : public testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandPathTest, GivesAbsoluteCleanPath) {
    ScopedHome home("/home/alice");
    const std::string cwd = std::filesystem::current_path().string();
    std::string want = GetParam().want;
    // "$CWD" is 4 characters, so substr(4) keeps the rest: "$CWD/~" becomes the working directory
    // plus "/~". CleanPath removes the double slash that arises when the working directory is "/".
    if (want.starts_with("$CWD")) {
        want = CleanPath(cwd + want.substr(4));
    }
    auto got = ExpandPath(GetParam().path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
}

// Only a leading "~/" means the home directory; "~" alone and "~bob" are ordinary names below the
// working directory. Cleaning comes after the expansion: "~/../bob//x/" turns into
// "/home/alice/../bob//x/" and then "/home/bob/x". The lambda makes the row name part of the test
// name, so names must be unique and use only letters, digits and underscores.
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

// A ".." cancels the name before it, as with "b/.." here, but leading ones have nothing to cancel
// and stay. A relative path that cancels out entirely becomes ".", not an empty string.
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
        // mkdtemp overwrites the X characters in place, so pattern holds the real name only after
        // the call.
        if (::mkdtemp(pattern.data()) != nullptr) {
            root = pattern;
        }
    }
    ~ScratchDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    // The name must be relative: joining an absolute path would replace the root and lead outside
    // the scratch directory.
    std::filesystem::path operator/(const char* name) const { return root / name; }

private:
    std::filesystem::path root;
};

// Callers report the two halves of a record write differently, so every error
// must say which half failed, without losing the NotFound tag.
TEST(WriteFileAtomicTest, ErrorsNameTheFailedStep) {
    ScratchDir dir;

    // The parent directory is absent, so not even the temporary file can be made and the failure
    // belongs to the Create step.
    auto noDir = WriteFileAtomic(dir / "absent" / "task.json", "{}", 0600);
    ASSERT_FALSE(noDir);
    // As gives a null pointer when the error carries no such stage, so this has to stop the test
    // before the next line dereferences it.
    ASSERT_NE(noDir.error().As<AtomicWriteStage>(), nullptr);
    EXPECT_EQ(noDir.error().As<AtomicWriteStage>()->step, AtomicWriteStage::Create);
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

    // /dev/full opens normally but refuses each write for lack of space, which gets past the Open
    // step and fails in Write. Systems without it skip only this second half.
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "/dev/full is needed to make a write fail";
    }
    auto full = AppendFile("/dev/full", "x\n", 0600);
    ASSERT_FALSE(full);
    ASSERT_NE(full.error().As<AppendStage>(), nullptr);
    EXPECT_EQ(full.error().As<AppendStage>()->step, AppendStage::Write);
    EXPECT_EQ(full.error().message(), "write /dev/full: no space left on device");
}

// Sets the process umask for the life of the object.
class ScopedUmask {
public:
    // umask returns the previous mask while setting the new one, so one call both saves and
    // changes it.
    explicit ScopedUmask(mode_t mask) : saved(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved;
};

// Uses Lstat, so a symbolic link reports its own mode and not its target's. A failure gives 0,
// which matches none of the modes expected here.
unsigned modeOf(const std::filesystem::path& path) {
    auto info = Lstat(path);
    return info ? static_cast<unsigned>(info->mode) : 0U;
}

// A failed read comes back as its message in angle brackets, so a failed comparison shows the
// cause.
std::string contentOf(const std::filesystem::path& path) {
    auto text = ReadFile(path);
    return text ? *text : "<" + text.error().message() + ">";
}

TEST(WriteFileAtomicTest, ReplacesTargetWithExactModeAndLeavesNoTemporary) {
    ScratchDir dir;
    // This mask would cut a plain create with 0644 down to 0600, so finding 0644 below shows the
    // mode is applied regardless of it.
    ScopedUmask mask(077);
    // Longer than the new content, so that a write over the old bytes would leave a visible tail.
    ASSERT_TRUE(WriteFile(dir / "meta.json", "old, longer content", 0600));

    ASSERT_TRUE(WriteFileAtomic(dir / "meta.json", "new", 0644));
    EXPECT_EQ(contentOf(dir / "meta.json"), "new");
    EXPECT_EQ(modeOf(dir / "meta.json"), 0644U); // the umask does not narrow it
    EXPECT_FALSE(std::filesystem::exists(dir / "meta.json.tmp"));
}

TEST(WriteFileAtomicTest, StaleTemporaryFileIsNotReused) {
    ScratchDir dir;
    // Left behind by a crash, with another mode and more content.
    ASSERT_TRUE(WriteFile(dir / "task.json.tmp", "stale stale stale", 0444));

    ASSERT_TRUE(WriteFileAtomic(dir / "task.json", "{}", 0600));
    EXPECT_EQ(contentOf(dir / "task.json"), "{}");
    EXPECT_EQ(modeOf(dir / "task.json"), 0600U);
    EXPECT_FALSE(std::filesystem::exists(dir / "task.json.tmp"));
}

// Writing through the stale link would overwrite "elsewhere", and renaming the link itself would
// leave task.json a symbolic link. The checks below rule out both.
TEST(WriteFileAtomicTest, StaleTemporarySymlinkIsNotFollowed) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "elsewhere", "precious", 0644));
    std::filesystem::create_symlink(dir / "elsewhere", dir / "task.json.tmp");

    ASSERT_TRUE(WriteFileAtomic(dir / "task.json", "{}", 0600));
    EXPECT_EQ(contentOf(dir / "elsewhere"), "precious");
    EXPECT_EQ(modeOf(dir / "elsewhere"), 0644U);
    EXPECT_EQ(contentOf(dir / "task.json"), "{}");
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "task.json")));
    // symlink_status looks at the link itself; a plain exists would follow it and miss a dangling
    // one.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "task.json.tmp")));
}

TEST(ReadFileTest, MissingFileIsNotFoundWithSystemText) {
    ScratchDir dir;
    const auto path = dir / "task.json";
    auto missing = ReadFile(path);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is<NotFound>());
    EXPECT_EQ(missing.error().message(), "open " + path.string() + ": no such file or directory");

    // A directory exists but cannot be read as a file, so the error must not carry the NotFound
    // tag.
    auto directory = ReadFile(dir / ".");
    ASSERT_FALSE(directory);
    EXPECT_FALSE(directory.error().Is<NotFound>());
    EXPECT_TRUE(directory.error().message().ends_with(": is a directory"))
        << directory.error().message();

    // The explicit length keeps the NUL and the "b" after it; built from the bare literal, the
    // string would end at "a".
    ASSERT_TRUE(WriteFile(path, std::string("a\0b", 3), 0600));
    EXPECT_EQ(contentOf(path), std::string("a\0b", 3));
}

TEST(MakeDirsTest, CreatesMissingParentsAndKeepsExistingOnes) {
    ScratchDir dir;
    ScopedUmask mask(022);
    std::filesystem::create_directory(dir / "kept");
    std::filesystem::permissions(dir / "kept", std::filesystem::perms(0755));

    // Both missing levels get the requested mode, while "kept" keeps 0755. The mask 022 takes
    // nothing from 0700, and the trailing slash must not matter.
    ASSERT_TRUE(MakeDirs(dir / "kept/a/b/", 0700));
    EXPECT_EQ(modeOf(dir / "kept"), 0755U);
    EXPECT_EQ(modeOf(dir / "kept/a"), 0700U);
    EXPECT_EQ(modeOf(dir / "kept/a/b"), 0700U);
    ASSERT_TRUE(MakeDirs(dir / "kept/a/b", 0755)); // existing: success, mode unchanged
    EXPECT_EQ(modeOf(dir / "kept/a/b"), 0700U);

    ASSERT_TRUE(WriteFile(dir / "file", "", 0600));
    auto overFile = MakeDirs(dir / "file", 0700);
    ASSERT_FALSE(overFile);
    EXPECT_EQ(overFile.error().message(), "mkdir " + (dir / "file").string() + ": not a directory");
    // A file in the middle of the path fails as well, not only one at its end.
    EXPECT_FALSE(MakeDirs(dir / "file/sub", 0700));
}

// 0755 without the bits of 077 leaves 0700. WriteFileAtomic differs: it gives the exact mode
// whatever the mask.
TEST(MakeDirsTest, ModeIsNarrowedByTheUmaskAsMkdirDoes) {
    ScratchDir dir;
    ScopedUmask mask(077);
    ASSERT_TRUE(MakeDirs(dir / "cache", 0755));
    EXPECT_EQ(modeOf(dir / "cache"), 0700U);
}

TEST(ListDirTest, SortedByBytesWithDirectoriesMarked) {
    ScratchDir dir;
    // Chosen to tell byte order from other orders: "B" is 0x42, "_" 0x5f, "a" 0x61, and the
    // two-byte name starts with 0xc3. A locale order could put "b" next to "B", and comparing
    // signed chars would put the 0xc3 name first.
    for (const char* name : {"b", "B", "a.yaml", "\xc3\xa9", "_x", "z"}) {
        ASSERT_TRUE(WriteFile(dir / name, "", 0600));
    }
    std::filesystem::create_directory(dir / "dir");
    std::filesystem::create_directory_symlink(dir / "dir", dir / "link");

    auto entries = ListDir(dir / ".");
    ASSERT_TRUE(entries) << entries.error().message();
    std::vector<std::string> names;
    std::vector<std::string> dirs;
    for (const auto& e : *entries) {
        names.push_back(e.name);
        if (e.isDir) {
            dirs.push_back(e.name);
        }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"B", "_x", "a.yaml", "b", "dir", "link", "z", "\xc3\xa9"}));
    EXPECT_EQ(dirs, std::vector<std::string>{"dir"}); // a link to a directory is not one

    auto missing = ListDir(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is<NotFound>());
}

TEST(AppendFileTest, AppendsAndCreatesWithMode) {
    ScratchDir dir;
    ScopedUmask mask(022);
    const auto path = dir / "2024-01-31.log";
    ASSERT_TRUE(AppendFile(path, "one\n", 0600));
    // Appending nothing succeeds and leaves the content as it was.
    ASSERT_TRUE(AppendFile(path, "", 0644));
    ASSERT_TRUE(AppendFile(path, "two\n", 0644));
    EXPECT_EQ(contentOf(path), "one\ntwo\n");
    EXPECT_EQ(modeOf(path), 0600U); // the mode applies only when the file is created
}

TEST(RemoveTest, MissingPaths) {
    ScratchDir dir;
    // Removing a tree that is not there counts as success, whereas Remove reports NotFound for the
    // same path; callers have to handle the two differently.
    EXPECT_TRUE(RemoveAll(dir / "absent"));
    auto missing = Remove(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is<NotFound>());

    ASSERT_TRUE(MakeDirs(dir / "tree/a/b", 0700));
    ASSERT_TRUE(WriteFile(dir / "tree/a/b/f", "x", 0600));
    ASSERT_TRUE(RemoveAll(dir / "tree"));
    EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
}

} // namespace
} // namespace dorvane::base
