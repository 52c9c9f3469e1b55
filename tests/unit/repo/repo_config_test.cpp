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
    *os << "{" << s.ID << ", " << s.Name << ", " << s.BaseURL << ", " << s.Enabled << "}";
}

} // namespace dorvane::models

namespace dorvane::repo {
namespace {

using testing::TempDir;

struct ParseCase {
    std::string name;
    std::string text;
    std::vector<RepoSource> want;
};

class ParseRepoConfigCases : public ::testing::TestWithParam<ParseCase> {};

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

TEST(ParseRepoConfig, LineLimitCountsTheTerminator) {
    const std::string fits(65535, 'x');
    auto ok = ParseRepoConfigText("[a]\nname=" + fits.substr(5) + "\n");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->Sources.at(0).Name.size(), 65530u);
    EXPECT_TRUE(ParseRepoConfigText("[a]\n" + fits));

    auto tooLong = ParseRepoConfigText("[a]\n" + std::string(65536, 'x') + "\n");
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().message(), "line 2 is longer than 65536 bytes");
    EXPECT_FALSE(ParseRepoConfigText("[a]\n" + std::string(65536, 'x')));
}

TEST(ParseRepoConfig, FileErrorsAreWrapped) {
    TempDir dir;
    auto missing = ParseRepoConfig(dir / "repo.conf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "failed to open repo config: open " + (dir / "repo.conf").string() +
                  ": no such file or directory");

    dir.Write("long.conf", "[a]\nname=" + std::string(70000, 'n') + "\n[b]\n");
    auto tooLong = ParseRepoConfig(dir / "long.conf");
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().message(),
              "failed to read repo config: line 2 is longer than 65536 bytes");

    auto directory = ParseRepoConfig(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_THAT(directory.error().message(),
                ::testing::StartsWith("failed to read repo config: read "));
}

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
    EXPECT_FALSE(std::filesystem::exists(dir / "repo.conf.tmp"));

    auto back = ParseRepoConfig(dir / "repo.conf");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Sources, config.Sources);
    EXPECT_EQ(back->GetEnabledSources(), std::vector<RepoSource>{config.Sources[0]});
}

TEST(SaveRepoConfig, ModeIsKeptWhateverTheUmaskAndEmptyListGivesEmptyFile) {
    TempDir dir;
    dir.Write("repo.conf", "[old]\n");
    const mode_t old = ::umask(077);
    auto saved = SaveRepoConfig(dir / "repo.conf", RepoConfig{});
    ::umask(old);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(dir.Read("repo.conf"), "");
    EXPECT_EQ(dir.Mode("repo.conf"), 0644u);
}

TEST(SaveRepoConfig, FailureLeavesPreviousFileAndNoTemporary) {
    TempDir dir;
    RepoConfig config{{{"x", "X", "http://x", true}}};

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
    EXPECT_FALSE(std::filesystem::exists(dir / "busy.conf.tmp"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "busy.conf" / "inside"));
}

TEST(CheckRepoConfExists, NamesThePathAndTheDefaultFile) {
    TempDir dir;
    EXPECT_TRUE(CheckRepoConfExists(dir.Write("repo.conf", "")));
    auto missing = CheckRepoConfExists(dir / "none.conf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "repo config not found: " + (dir / "none.conf").string() +
                  " \u2014 please create it or install the default from release/server/repo.conf");
}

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
    EXPECT_EQ(w.str(), R"([{"ID":"main","Name":"Main","BaseURL":"http://a","Enabled":true}])");

    auto read = models::FromJSON<RepoSource>(R"({"id":"main","baseurl":"http://a"})");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, (RepoSource{"main", "", "http://a", false}));

    auto wrong = models::FromJSON<RepoSource>(R"({"ID":"x","Enabled":"yes"})");
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().message(), ::testing::HasSubstr("Enabled"));
}

} // namespace
} // namespace dorvane::repo
