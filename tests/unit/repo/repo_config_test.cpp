/*
 * Covers a repo configuration on its way between text, file and RepoSource records, mostly by
 * exact comparison and round trips. Parsing is lenient and skips lines it cannot use, whereas
 * CheckSourceText is strict, so that whatever it accepts reads back unchanged. Saving goes through
 * a temporary file next to the target and a rename, and the tests look at the contents, the mode
 * and what a failed save leaves behind. Signing keys, the provider object and the JSON form of a
 * source are checked at the end.
 */
#include "models/codec.hpp"
#include "repo/repo_config.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace dorvane::models {

// Found by gtest through argument-dependent lookup, so in the record's namespace.
void PrintTo(const RepoSource& s, std::ostream* os) {
    *os << "{" << s.ID << ", " << s.Name << ", " << s.BaseURL << ", " << s.Enabled << ", "
        << s.GPGCheck << ", " << s.GPGKey << "}";
}

} // namespace dorvane::models

namespace dorvane::repo {
namespace {

using testing::TempDir;

// Expected sources are written in the order ID, Name, BaseURL, Enabled; signing fields left out
// keep their defaults.
struct ParseCase {
    std::string name;
    std::string text;
    std::vector<RepoSource> want;
};

// Holds no state; two instantiations below, one for ordinary texts and one for long lines, share
// the same test body.
class ParseRepoConfigCases : public ::testing::TestWithParam<ParseCase> {};

// Each text must parse, odd ones included: unusable lines are skipped and do not make the result
// an error.
TEST_P(ParseRepoConfigCases, GivesSourcesInFileOrder) {
    auto config = ParseRepoConfigText(GetParam().text);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->Sources, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ParseRepoConfigCases,
    ::testing::Values(ParseCase{"trimmed_values_and_one_slash_dropped",
                                "# main repository\n"
                                "\n"
                                "[main]\n"
                                "  name = Main repo  \n"
                                "baseurl =  http://repo.example.com/  \n"
                                "enabled = 1\n",
                                {{"main", "Main repo", "http://repo.example.com", true}}},
                      ParseCase{
                          "enabled_only_for_exactly_1",
                          "[a]\nenabled=true\n[b]\nenabled=yes\n[c]\nenabled=01\n[d]\nenabled=1\n",
                          {{"a", "", "", false},
                           {"b", "", "", false},
                           {"c", "", "", false},
                           {"d", "", "", true}}},
                      ParseCase{"ignored_lines_and_first_equals_split",
                                "name=before any section\n"
                                "[s]\n"
                                "no equals sign here\n"
                                "Name=case matters\n"
                                "mirror=http://other\n"
                                "name=a=b = c\n",
                                {{"s", "a=b = c", "", false}}},
                      ParseCase{"duplicate_sections_give_two_sources",
                                "[dup]\nname=first\n[dup]\nname=second\nenabled=1\n",
                                {{"dup", "first", "", false}, {"dup", "second", "", true}}},
                      ParseCase{"odd_spacing_crlf_tabs_and_unicode_spaces",
                                "\t[  spaced id ]\t\r\n"
                                ";comment\r\n"
                                "\xC2\xA0name\t=\tTabbed\xC2\xA0\r\n"
                                "baseurl=http://h//\r\n"
                                "enabled =1",
                                {{"spaced id", "Tabbed", "http://h/", true}}},
                      ParseCase{"later_key_replaces_earlier",
                                "[r]\nname=old\nname=new\nenabled=1\nenabled=0\n",
                                {{"r", "new", "", false}}},
                      ParseCase{"empty_section_name_and_brackets_only_when_both_ends",
                                "[]\n[not a section\nname=x\n",
                                {{"", "x", "", false}}},
                      ParseCase{"empty_text", "", {}},
                      ParseCase{"comments_only", "# a\n; b\n\n", {}}),
    [](const auto& p) { return p.param.name; });

// A line too long for the reader (hand-edited, or written before values were
// bounded) costs only itself: the other sources still read, and a long
// section line cannot hand its keys to the source before it.
const std::string kLong(70000, 'n');

// The limit is 65536 bytes with the newline counted: "name=" plus 65530 characters plus the
// newline just fits, and one more character loses the line. A last line without a newline gets no
// extra byte, so 5 + 65531 = 65536 bytes of text are dropped too. After an oversized section line
// the keys are discarded until the next section; otherwise source "a" would take over the name and
// URL that follow it.
INSTANTIATE_TEST_SUITE_P(
    LongLines,
    ParseRepoConfigCases,
    ::testing::Values(ParseCase{"long_name_line_dropped",
                                "[a]\nname=" + kLong +
                                    "\nbaseurl=http://a\nenabled=1\n[b]\nname=B\n",
                                {{"a", "", "http://a", true}, {"b", "B", "", false}}},
                      ParseCase{"long_section_ignored_whole",
                                "[a]\nname=A\n[" + kLong +
                                    "]\nname=evil\nbaseurl=http://evil\n"
                                    "enabled=1\n[b]\nname=B\n",
                                {{"a", "A", "", false}, {"b", "B", "", false}}},
                      ParseCase{"limit_counts_the_terminator",
                                "[a]\nname=" + std::string(65530, 'x') +
                                    "\n[b]\nname=" + std::string(65531, 'y') + "\n",
                                {{"a", std::string(65530, 'x'), "", false}, {"b", "", "", false}}},
                      ParseCase{"unterminated_last_line_held_to_the_limit",
                                "[a]\nname=" + std::string(65531, 'y'),
                                {{"a", "", "", false}}}),
    [](const auto& p) { return p.param.name; });

// The two failures come from different steps, so their messages start differently.
TEST(ParseRepoConfig, FileErrorsAreWrapped) {
    TempDir dir;
    auto missing = ParseRepoConfig(dir / "repo.conf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "failed to open repo config: open " + (dir / "repo.conf").string() +
                  ": no such file or directory");

    // A directory can be opened for reading but not read, which reaches the second step. Only the
    // start of the message is compared.
    auto directory = ParseRepoConfig(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_THAT(directory.error().message(),
                ::testing::StartsWith("failed to read repo config: read "));
}

// Needed because the std::string constructor repeats a single char, while the accented letter used
// below takes two bytes in UTF-8.
std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// One source with the verdict expected for it; the error text decides which branch of the test
// runs.
struct TextCase {
    std::string name;
    RepoSource source;
    std::string error; // empty: accepted
};

class CheckSourceTextCases : public ::testing::TestWithParam<TextCase> {};

// Accepting a source is a promise about the file format, so accepted cases go on through
// FormatRepoConfig and the parser, and refused ones only have their message compared.
TEST_P(CheckSourceTextCases, RefusesWhatTheFileCannotHold) {
    auto checked = CheckSourceText(GetParam().source);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(checked) << checked.error().message();
        // What passes is written and read back as the very same one source.
        auto back = ParseRepoConfigText(FormatRepoConfig(RepoConfig{{GetParam().source}}));
        // Must hold before `back` is dereferenced. The comparison after it uses a list of one, so
        // text that opened a second section would fail as well.
        ASSERT_TRUE(back);
        EXPECT_EQ(back->Sources, std::vector<RepoSource>{GetParam().source});
        return;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    CheckSourceTextCases,
    ::testing::Values(
        TextCase{"plain", {"main", "Main repo", "https://r.example/x", true}, ""},
        TextCase{"at_the_limits",
                 {std::string(128, 'i'),
                  std::string(128, 'n'),
                  "http://" + std::string(2048 - 7, 'u'),
                  true},
                 ""},
        // 128 characters of two bytes each.
        TextCase{"name_counts_characters", {"m", repeat("\u00e9", 128), "http://a", true}, ""},
        TextCase{"name_over_in_characters",
                 {"m", repeat("\u00e9", 129), "http://a", true},
                 "invalid repo name: longer than 128 characters"},
        TextCase{"lf_in_name",
                 {"m", "x\n[evil]\nbaseurl=http://evil", "http://a", true},
                 "invalid repo name: control characters are not allowed"},
        TextCase{"cr_in_url",
                 {"m", "M", "http://a\rbaseurl=http://evil", true},
                 "invalid repo baseurl: control characters are not allowed"},
        TextCase{"nul_in_name",
                 {"m", std::string("a\0b", 3), "http://a", true},
                 "invalid repo name: control characters are not allowed"},
        TextCase{"tab_in_url",
                 {"m", "M", "http://a\tb", true},
                 "invalid repo baseurl: control characters are not allowed"},
        TextCase{"del_in_name",
                 {"m", "a\x7f", "http://a", true},
                 "invalid repo name: control characters are not allowed"},
        TextCase{"c1_next_line_in_name",
                 {"m", "a\u0085b", "http://a", true},
                 "invalid repo name: control characters are not allowed"},
        TextCase{"invalid_utf8_in_url",
                 {"m", "M", "http://a/\xff", true},
                 "invalid repo baseurl: not valid UTF-8"},
        TextCase{"long_id",
                 {std::string(129, 'i'), "M", "http://a", true},
                 "invalid repo ID: longer than 128 bytes"},
        TextCase{"long_name",
                 {"m", std::string(129, 'n'), "http://a", true},
                 "invalid repo name: longer than 128 characters"},
        TextCase{"huge_name",
                 {"m", std::string(70000, 'n'), "http://a", true},
                 "invalid repo name: longer than 128 characters"},
        TextCase{"long_url",
                 {"m", "M", "http://" + std::string(2048 - 6, 'u'), true},
                 "invalid repo baseurl: longer than 2048 bytes"}),
    [](const auto& p) { return p.param.name; });

// Compares exact bytes: a blank line stands between two sources but not after the last, and a
// disabled source is written with enabled=0.
TEST(SaveRepoConfig, WritesTheDocumentedFormAndReadsBack) {
    TempDir dir;
    RepoConfig config{{{"main", "Main", "http://a.example", true},
                       {"extra", "Extra repo", "https://b.example/repo", false}}};
    ASSERT_TRUE(SaveRepoConfig(dir / "repo.conf", config));

    EXPECT_EQ(dir.Read("repo.conf"),
              "[main]\nname=Main\nbaseurl=http://a.example\nenabled=1\n"
              "\n"
              "[extra]\nname=Extra repo\nbaseurl=https://b.example/repo\nenabled=0\n");
    EXPECT_EQ(dir.Mode("repo.conf"), 0644u);
    // The temporary is the target's name with ".tmp" added; after a successful save it has been
    // renamed away.
    EXPECT_FALSE(std::filesystem::exists(dir / "repo.conf.tmp"));

    auto back = ParseRepoConfig(dir / "repo.conf");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Sources, config.Sources);
    // Both sources survive the round trip, but only the enabled one is returned here.
    EXPECT_EQ(back->GetEnabledSources(), std::vector<RepoSource>{config.Sources[0]});
}

// An empty configuration is a valid thing to save and replaces the old contents with nothing.
TEST(SaveRepoConfig, ModeIsKeptWhateverTheUmaskAndEmptyListGivesEmptyFile) {
    TempDir dir;
    dir.Write("repo.conf", "[old]\n");
    // Under this umask a file created with mode 0644 would end up as 0600, so the expected mode
    // shows that the save does not depend on the umask. The umask belongs to the whole process and
    // is put back before the first assertion, because a failing ASSERT returns at once and would
    // leave it set for later tests.
    const mode_t old = ::umask(077);
    auto saved = SaveRepoConfig(dir / "repo.conf", RepoConfig{});
    ::umask(old);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(dir.Read("repo.conf"), "");
    EXPECT_EQ(dir.Mode("repo.conf"), 0644u);
}

// Fails the save at two different steps: creating the temporary, and renaming it.
TEST(SaveRepoConfig, FailureLeavesPreviousFileAndNoTemporary) {
    TempDir dir;
    RepoConfig config{{{"x", "X", "http://x", true}}};

    // The temporary belongs in the target's directory, and a missing directory is reported, not
    // created.
    auto noDir = SaveRepoConfig(dir / "missing" / "repo.conf", config);
    ASSERT_FALSE(noDir);
    EXPECT_EQ(noDir.error().message(),
              "failed to create temp repo config: open " +
                  (dir / "missing" / "repo.conf.tmp").string() + ": no such file or directory");

    // A directory in the target's place makes the rename fail.
    std::filesystem::create_directories(dir / "busy.conf" / "inside");
    auto busy = SaveRepoConfig(dir / "busy.conf", config);
    ASSERT_FALSE(busy);
    EXPECT_THAT(busy.error().message(),
                ::testing::StartsWith("failed to rename temp repo config to " +
                                      (dir / "busy.conf").string() + ": rename "));
    // By now the temporary had been created, so the failed save has to remove it itself.
    EXPECT_FALSE(std::filesystem::exists(dir / "busy.conf.tmp"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "busy.conf" / "inside"));
}

// Signing settings: read back as written, and an unsigned list keeps the
// exact bytes it had before these keys existed.
TEST(SaveRepoConfig, SigningKeysRoundTripAndStayOutOfUnsignedSources) {
    TempDir dir;
    // The initializer stops at Enabled; the signing fields are then set by name.
    RepoSource signedSource{"main", "Main", "http://a", true};
    signedSource.GPGCheck = true;
    signedSource.GPGKey = "file:///etc/keys/a.asc file:///etc/keys/b.asc";
    // Has a key but leaves the check off, so that a key kept for later use is not lost by a save.
    RepoSource keptKey{"old", "Old", "http://b", false};
    keptKey.GPGKey = "file:///etc/keys/old.asc";
    // Three combinations: check and key, key alone, and neither.
    const RepoConfig config{{signedSource, keptKey, {"plain", "Plain", "http://c", true}}};
    ASSERT_TRUE(SaveRepoConfig(dir / "repo.conf", config));

    // Setting a key is enough to write both lines, so the second source carries gpgcheck=0. The
    // third has neither field set and gets neither line.
    EXPECT_EQ(dir.Read("repo.conf"),
              "[main]\nname=Main\nbaseurl=http://a\nenabled=1\ngpgcheck=1\n"
              "gpgkey=file:///etc/keys/a.asc file:///etc/keys/b.asc\n"
              "\n"
              "[old]\nname=Old\nbaseurl=http://b\nenabled=0\ngpgcheck=0\n"
              "gpgkey=file:///etc/keys/old.asc\n"
              "\n"
              "[plain]\nname=Plain\nbaseurl=http://c\nenabled=1\n");
    auto back = ParseRepoConfig(dir / "repo.conf");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Sources, config.Sources);

    // A hand-written file: gpgcheck is on only for "1", like enabled.
    auto parsed = ParseRepoConfigText("[a]\ngpgcheck = yes\ngpgkey = file:///k \n"
                                      "[b]\ngpgcheck=1\n");
    ASSERT_TRUE(parsed);
    // Stops here if the count is wrong, as the lines below index both sources.
    ASSERT_EQ(parsed->Sources.size(), 2u);
    EXPECT_FALSE(parsed->Sources[0].GPGCheck);
    EXPECT_EQ(parsed->Sources[0].GPGKey, "file:///k");
    EXPECT_TRUE(parsed->Sources[1].GPGCheck);
}

// With an empty `error` the paths are compared; otherwise `want` is not looked at and stays empty.
struct KeyPathsCase {
    std::string name;
    std::string gpgkey;
    std::vector<std::filesystem::path> want;
    std::string error;
};

class KeyFilePathsCases : public ::testing::TestWithParam<KeyPathsCase> {};

TEST_P(KeyFilePathsCases, SplitsOnWhitespaceAndTakesOnlyAbsoluteFileURLs) {
    auto paths = KeyFilePaths(GetParam().gpgkey);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(paths) << paths.error().message();
        EXPECT_EQ(*paths, GetParam().want);
    } else {
        ASSERT_FALSE(paths);
        EXPECT_EQ(paths.error().message(), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    KeyFilePathsCases,
    ::testing::Values(
        KeyPathsCase{"empty", "  ", {}, ""},
        KeyPathsCase{
            "any_whitespace", " file:///etc/a.asc\tfile:///b.gpg\n", {"/etc/a.asc", "/b.gpg"}, ""},
        KeyPathsCase{"one_bad_word",
                     "file:///a.asc c",
                     {},
                     "invalid repo gpgkey: \"c\" is not a file:// URL with an absolute path"},
        KeyPathsCase{"other_scheme",
                     "https://keys.example/a.asc",
                     {},
                     "invalid repo gpgkey: \"https://keys.example/a.asc\" is not a file:// URL "
                     "with an absolute path"},
        KeyPathsCase{"relative",
                     "file://a.asc",
                     {},
                     "invalid repo gpgkey: \"file://a.asc\" is not a file:// URL with an "
                     "absolute path"}),
    [](const auto& p) { return p.param.name; });

TEST(CheckRepoConfExists, NamesThePathAndTheDefaultFile) {
    TempDir dir;
    // An empty file is enough, since this check asks whether the file exists and not whether it
    // holds any sources.
    EXPECT_TRUE(CheckRepoConfExists(dir.Write("repo.conf", "")));
    auto missing = CheckRepoConfExists(dir / "none.conf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "repo config not found: " + (dir / "none.conf").string() +
                  " \u2014 please create it or install the default from release/server/repo.conf");
}

// Follows one path through the provider: the file is missing at first, is then saved, found and
// parsed. The methods take the path as an argument, so GetRepoConfPath() is passed back in each
// time.
TEST(DefaultRepoConfigProvider, WorksOnItsPath) {
    TempDir dir;
    DefaultRepoConfigProvider provider((dir / "repo.conf").string());
    EXPECT_EQ(provider.GetRepoConfPath(), (dir / "repo.conf").string());
    EXPECT_FALSE(provider.CheckRepoConfExists(provider.GetRepoConfPath()));
    ASSERT_TRUE(provider.SaveRepoConfig(provider.GetRepoConfPath(),
                                        RepoConfig{{{"m", "M", "http://m", true}}}));
    EXPECT_TRUE(provider.CheckRepoConfExists(provider.GetRepoConfPath()));
    auto config = provider.ParseRepoConfig(provider.GetRepoConfPath());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->Sources.size(), 1u);
}

TEST(RepoSourceJSON, UsesFieldNamesAndReadsAnyLetterCase) {
    base::json::Writer w;
    models::WriteJSON(w, std::vector<RepoSource>{{"main", "Main", "http://a", true}});
    // The unset signing fields are absent from the output, just as in the file format.
    EXPECT_EQ(w.str(), R"([{"ID":"main","Name":"Main","BaseURL":"http://a","Enabled":true}])");

    // Keys match in lower case, and fields that are not in the input keep their defaults: an empty
    // name and a disabled source.
    auto read = models::FromJSON<RepoSource>(R"({"id":"main","baseurl":"http://a"})");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, (RepoSource{"main", "", "http://a", false}));

    // Signing fields only when set.
    RepoSource keyed{"k", "K", "http://k", false};
    keyed.GPGCheck = true;
    keyed.GPGKey = "file:///k.asc";
    EXPECT_EQ(models::ToJSON(keyed),
              R"({"ID":"k","Name":"K","BaseURL":"http://k","Enabled":false,"GPGCheck":true,)"
              R"("GPGKey":"file:///k.asc"})");
    // Reads the same signing fields from lower-case keys, with the name, URL and enabled flag left
    // out.
    auto keyedBack =
        models::FromJSON<RepoSource>(R"({"id":"k","gpgcheck":true,"gpgkey":"file:///k.asc"})");
    ASSERT_TRUE(keyedBack) << keyedBack.error().message();
    EXPECT_TRUE(keyedBack->GPGCheck);
    EXPECT_EQ(keyedBack->GPGKey, "file:///k.asc");

    // The text "yes" is not converted to a bool: reading fails, and the message has to name the
    // field so that the bad entry can be found.
    auto wrong = models::FromJSON<RepoSource>(R"({"ID":"x","Enabled":"yes"})");
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().message(), ::testing::HasSubstr("Enabled"));
}

} // namespace
} // namespace dorvane::repo
