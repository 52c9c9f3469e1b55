/*
 * Runs RepositoryList against real files in a temporary directory and pins both the error text and
 * the exact bytes left on disk. Most of it is a table: a case sets up the file, hands a fresh list
 * to its operation, then has the status and the file compared. Separate tests cover what Update
 * answers, how signing settings survive an update, and adds from several threads on one shared
 * list.
 */
#include "repo/repository_list.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dorvane::repo {
namespace {

using testing::TempDir;

// Already in the form the list writes, with one blank line between sections, so it serves both as
// input and as the exact text expected after a rewrite.
constexpr std::string_view kTwoSources =
    "[main]\nname=Main\nbaseurl=https://main.example\nenabled=1\n"
    "\n"
    "[extra]\nname=Extra\nbaseurl=https://extra.example\nenabled=0\n";

// One operation on a list file that starts as `before` (absent when nullopt):
// the error it gives ("" for success) and the file it leaves.
struct Case {
    std::string name;
    std::optional<std::string> before;
    std::function<base::Status(RepositoryList&)> operation;
    std::string error;
    std::optional<std::string> after;
};

class RepositoryListCases : public ::testing::TestWithParam<Case> {};

TEST_P(RepositoryListCases, ChangesTheFileOrExplains) {
    const Case& c = GetParam();
    TempDir dir;
    const auto path = dir / "repo.conf";
    if (c.before) {
        dir.Write("repo.conf", *c.before);
    }
    RepositoryList list(path);
    auto status = c.operation(list);
    if (c.error.empty()) {
        EXPECT_TRUE(status) << status.error().message();
    } else {
        ASSERT_FALSE(status);
        std::string want = c.error;
        // The temporary path is known only at run time, so the table writes $PATH for it. The 5 is
        // the length of that marker, and just the first occurrence is replaced.
        if (auto at = want.find("$PATH"); at != std::string::npos) {
            want.replace(at, 5, path.string());
        }
        EXPECT_EQ(status.error().message(), want);
    }
    // Checked after failures too, which shows that a refused change writes nothing. A nullopt
    // means no file may exist, so a failed operation must not have created one.
    if (c.after) {
        EXPECT_EQ(dir.Read("repo.conf"), *c.after);
    } else {
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

base::Status add(RepositoryList& list, RepoSource source) {
    return list.Add(source);
}

// Adapts Update to the table's operation type: it answers the stored source or an error, so the
// error is passed on and the source dropped.
base::Status update(RepositoryList& list, const std::string& id, RepoSource changes) {
    auto stored = list.Update(id, changes);
    if (!stored) {
        return stored.error();
    }
    return {};
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    RepositoryListCases,
    ::testing::Values(
        Case{"add_to_a_missing_file_writes_it",
             std::nullopt,
             [](auto& l) {
                 return add(l, {"new", "New", "https://new.example", true});
             },
             "",
             "[new]\nname=New\nbaseurl=https://new.example\nenabled=1\n"},
        Case{"add_goes_last_in_the_written_form",
             "# comments and odd spacing are not kept\n[main]\n name = Main \n"
             "baseurl=https://main.example/\nenabled=1\n",
             [](auto& l) {
                 // The input has a comment, padded keys and a trailing slash on the URL. The
                 // rewrite drops all three, and the empty name is still written as a bare name=
                 // line.
                 return add(l, {"b", "", "https://b.example", false});
             },
             "",
             "[main]\nname=Main\nbaseurl=https://main.example\nenabled=1\n"
             "\n[b]\nname=\nbaseurl=https://b.example\nenabled=0\n"},
        Case{"add_of_an_existing_id_is_refused",
             std::string(kTwoSources),
             [](auto& l) {
                 return add(l, {"extra", "Other", "https://other.example", true});
             },
             "repo with this id already exists",
             std::string(kTwoSources)},
        Case{"add_into_a_missing_directory_fails_to_save",
             std::nullopt,
             [](auto&) {
                 // Uses its own list and ignores the one from the test, whose file therefore stays
                 // absent. The error comes from saving, not parsing: Add takes a missing file as
                 // an empty list, and the save opens a .tmp file beside the target.
                 RepositoryList nowhere("/nonexistent-dorvane-dir/repo.conf");
                 return add(nowhere, {"a", "", "https://a.example", true});
             },
             "failed to save repo config: failed to create temp repo config: open "
             "/nonexistent-dorvane-dir/repo.conf.tmp: no such file or directory",
             std::nullopt},
        Case{"update_sets_given_texts_and_always_the_flag",
             std::string(kTwoSources),
             [](auto& l) {
                 // Empty id and name mean not given, so the name stays Main while the URL moves.
                 // The flag is a plain bool with no such empty value, so false is applied and
                 // enabled goes from 1 to 0.
                 return update(l, "main", {"", "", "https://moved.example", false});
             },
             "",
             "[main]\nname=Main\nbaseurl=https://moved.example\nenabled=0\n"
             "\n[extra]\nname=Extra\nbaseurl=https://extra.example\nenabled=0\n"},
        Case{"update_of_an_unknown_id",
             std::string(kTwoSources),
             [](auto& l) {
                 return update(l, "ghost", {"G", "", "", true});
             },
             "repo not found",
             std::string(kTwoSources)},
        Case{"update_without_a_file",
             std::nullopt,
             [](auto& l) { return update(l, "main", {}); },
             "failed to parse repo config: failed to open repo config: open $PATH: no such file "
             "or directory",
             std::nullopt},
        Case{"remove_keeps_the_others_in_order",
             std::string(kTwoSources) + "\n[last]\nname=\nbaseurl=https://l.example\nenabled=1\n",
             [](auto& l) { return l.Remove("extra"); },
             "",
             "[main]\nname=Main\nbaseurl=https://main.example\nenabled=1\n"
             "\n[last]\nname=\nbaseurl=https://l.example\nenabled=1\n"},
        Case{"remove_of_an_unknown_id",
             std::string(kTwoSources),
             [](auto& l) { return l.Remove("ghost"); },
             "repo not found",
             std::string(kTwoSources)},
        Case{"add_of_text_the_file_cannot_hold_writes_nothing",
             std::string(kTwoSources),
             [](auto& l) {
                 // Written as is, the newline would end the name line and make [evil] a section of
                 // its own on the next read.
                 return add(l, {"x", "X\n[evil]", "https://x.example", true});
             },
             "invalid repo name: control characters are not allowed",
             std::string(kTwoSources)},
        Case{"update_of_text_the_file_cannot_hold_writes_nothing",
             std::string(kTwoSources),
             [](auto& l) {
                 // Here the line break would add a second baseurl line to the section.
                 return update(l, "main", {"", "", "https://a\r\nbaseurl=x", true});
             },
             "invalid repo baseurl: control characters are not allowed",
             std::string(kTwoSources)},
        // A line the reader skips does not stop the list from being repaired.
        Case{"remove_next_to_an_over_long_line",
             std::string(kTwoSources) + "\n[bad]\nname=" + std::string(70000, 'n') +
                 "\nbaseurl=https://bad.example\n",
             [](auto& l) { return l.Remove("bad"); },
             "",
             std::string(kTwoSources)},
        Case{"remove_without_a_file",
             std::nullopt,
             [](auto& l) { return l.Remove("main"); },
             "failed to parse repo config: failed to open repo config: open $PATH: no such file "
             "or directory",
             std::nullopt}),
    [](const auto& param) { return param.param.name; });

TEST(RepositoryList, ListAndUpdateAnswerTheSourcesAsStored) {
    TempDir dir;
    dir.Write("repo.conf", kTwoSources);
    RepositoryList list(dir / "repo.conf");

    // The first argument picks the entry. The id inside the changes is neither stored nor an
    // error, and the empty URL keeps the old one.
    auto stored = list.Update("extra", {"ignored-id", "Renamed", "", true});
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, (RepoSource{"extra", "Renamed", "https://extra.example", true}));

    auto sources = list.List();
    ASSERT_TRUE(sources) << sources.error().message();
    EXPECT_EQ(*sources,
              (std::vector<RepoSource>{{"main", "Main", "https://main.example", true},
                                       {"extra", "Renamed", "https://extra.example", true}}));
}

// Signing settings change only when given: an update carrying just the
// enabled flag (as every client did before signatures) keeps them.
TEST(RepositoryList, UpdateKeepsSigningSettingsUnlessGiven) {
    TempDir dir;
    dir.Write("repo.conf",
              "[main]\nname=Main\nbaseurl=https://main.example\nenabled=1\ngpgcheck=1\n"
              "gpgkey=file:///k.asc\n");
    RepositoryList list(dir / "repo.conf");

    // The changes leave the signing fields at their defaults and no third argument is passed, so
    // gpgcheck=1 and the key both survive.
    auto kept = list.Update("main", {"", "", "", false});
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_TRUE(kept->GPGCheck);
    EXPECT_EQ(kept->GPGKey, "file:///k.asc");

    RepoSource newKey{"", "", "", true};
    newKey.GPGKey = "file:///new.asc";
    ASSERT_TRUE(list.Update("main", newKey));
    // The optional third argument sets the signature check: false turns it off, while leaving it
    // out, as in the two updates above, does not touch it. The key set just before stays, since
    // this update carries none.
    auto off = list.Update("main", {"", "", "", true}, false);
    ASSERT_TRUE(off) << off.error().message();
    EXPECT_EQ(dir.Read("repo.conf"),
              "[main]\nname=Main\nbaseurl=https://main.example\nenabled=1\ngpgcheck=0\n"
              "gpgkey=file:///new.asc\n");
}

// Each change reads the file and writes it back: without the lock, two adds
// at once would both read the old list and the later write would drop one.
TEST(RepositoryList, ConcurrentAddsAreAllKept) {
    TempDir dir;
    RepositoryList list(dir / "repo.conf");
    constexpr int kThreads = 4;
    constexpr int kEach = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; the
        // list is shared on purpose.
        threads.emplace_back([&list, t] {
            for (int i = 0; i < kEach; ++i) {
                // Ids such as r0-0 and r3-14 differ across threads and rounds, so no add is
                // refused as a duplicate.
                const std::string id = "r" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(list.Add({id, "", "https://" + id + ".example", true}));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Read after the joins, the list must hold 4 * 15 = 60 sources; a lost write would give fewer.
    auto sources = list.List();
    ASSERT_TRUE(sources) << sources.error().message();
    EXPECT_EQ(sources->size(), static_cast<std::size_t>(kThreads * kEach));
}

} // namespace
} // namespace dorvane::repo
