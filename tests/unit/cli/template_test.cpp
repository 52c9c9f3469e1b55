/*
 * Covers the rows and tables shown for templates and repositories. A repository item is first
 * reduced to a display row, which shortens long texts and turns the timestamp into a date, and the
 * rows are then written as an aligned table. The two tables differ in how they pad: the template
 * table measures columns on the screen and fills the last one, while the repository table counts
 * characters and leaves the last one unpadded.
 */
#include "cli/repo.hpp"
#include "cli/template.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace dorvane::cli {
namespace {

TEST(FormatTemplateUpdatedDate, DatesStayTimestampsBecomeTheirOwnDateOthersStay) {
    struct Case {
        std::string text;
        std::string want;
    };
    // The date is taken in the timestamp's own offset. "2024-01-31T23:30:00.123456-05:00" is
    // already 1 February in UTC but still shows 2024-01-31.
    const Case cases[] = {
        {"", ""},
        {"2024-01-31", "2024-01-31"},
        {"2024-02-29", "2024-02-29"},
        {"2024-03-05T10:00:00Z", "2024-03-05"},
        {"2024-01-31T23:30:00+08:00", "2024-01-31"},
        {"2024-01-31T23:30:00.123456-05:00", "2024-01-31"},
        {"unknown", "unknown"},
        // Not a day that exists and not a timestamp: shown as received.
        {"2023-02-29", "2023-02-29"},
        {"2024-13-01", "2024-13-01"},
        {"2024-1-31", "2024-1-31"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatTemplateUpdatedDate(c.text), c.want) << c.text;
    }
}

// Only the three texts that get shortened vary; the remaining fields are fixed so that expected
// rows can repeat them.
models::RepoItem item(std::string checksum, std::string displayName, std::string description) {
    models::RepoItem i;
    i.Checksum = std::move(checksum);
    i.DisplayName = std::move(displayName);
    i.Description = std::move(description);
    i.Repo = "main";
    i.PluginVersion = "1.0";
    i.Kind = "plugin";
    i.UpdatedAt = "2024-03-05T10:00:00Z";
    return i;
}

TEST(NewTemplateItem, ShortensIDNameAndDescription) {
    const std::string checksum(64, 'a');
    const std::string name = "模型部署插件名称一二三四五六七八九十甲乙丙丁戊"; // 25 characters
    // Without the full flag the checksum is cut to 12 characters and the name to 20 characters,
    // counted as characters and not bytes. The 250-byte description keeps 197 bytes plus three
    // dots, 200 in total.
    const auto row = newTemplateItem(item(checksum, name, std::string(250, 'd')), false);
    EXPECT_EQ(row.ID, std::string(12, 'a'));
    EXPECT_EQ(row.Name, "模型部署插件名称一二三四五六七八九十甲乙");
    EXPECT_EQ(row.Description, std::string(197, 'd') + "...");
    EXPECT_EQ(row.Updated, "2024-03-05");
    EXPECT_EQ(row.Kind, "plugin");

    const auto full = newTemplateItem(item(checksum, "web", std::string(200, 'd')), true);
    EXPECT_EQ(full.ID, checksum);
    EXPECT_EQ(full.Description, std::string(200, 'd'));
}

TEST(NewTemplateItem, LongDescriptionIsNotCutInsideACharacter) {
    // 196 ASCII bytes and then three-byte characters: byte 197 falls inside one.
    const std::string description = std::string(196, 'x') + "部署部署部署";
    // The text has 196 + 6 * 3 = 214 bytes, so it is cut. Byte 197 would split the first Chinese
    // character, so the cut moves back to 196, and the result is 199 bytes long with its dots.
    const auto row = newTemplateItem(item("c", "n", description), false);
    EXPECT_EQ(row.Description, std::string(196, 'x') + "...");
}

TEST(WriteTemplateTable, AlignsChineseDisplayNames) {
    std::ostringstream out;
    // The three Chinese characters fill six screen columns. DISPLAYNAME is 11 wide, so 5 spaces of
    // padding and the gap of 2 follow them.
    writeTemplateTable(out,
                       {newTemplateItem(item("0123456789abcdef", "中文名", "d1"), false),
                        newTemplateItem(item("fedcba9876543210", "web", "d2"), false)});
    EXPECT_EQ(out.str(),
              "ID            REPO  DISPLAYNAME  PLUGIN_VERSION  UPDATED     DESCRIPTION\n"
              "0123456789ab  main  中文名       1.0             2024-03-05  d1         \n"
              "fedcba987654  main  web          1.0             2024-03-05  d2         \n");
}

TEST(WriteRepoTable, PadsByCharactersAndLeavesTheLastColumn) {
    std::ostringstream out;
    // "Main repository" makes the column 15 wide. The Chinese name counts as 4 characters, so 11
    // spaces and the gap of 2 follow, although it takes 8 columns on the screen.
    writeRepoTable(out,
                   {{"main", "Main repository", "https://repo.example.com", true},
                    {"cn", "中文仓库", "http://cn", false}});
    EXPECT_EQ(out.str(),
              "ID    NAME             ENABLED  URL\n"
              "main  Main repository  true     https://repo.example.com\n"
              "cn    中文仓库             false    http://cn\n");
}

TEST(WriteRepoTable, EscapesCellsBeforeMeasuringThem) {
    std::ostringstream out;
    // The escaped "evil\n" is 6 characters long and sets the width of the ID column; measured
    // before escaping it would be 5, and the rows would not line up.
    writeRepoTable(
        out, {{"evil\n", "\x1b]0;t\x07", "http://e\r", true}, {"main", "Main", "http://m", false}});
    EXPECT_EQ(out.str(),
              "ID      NAME          ENABLED  URL\n"
              "evil\\n  \\x1b]0;t\\x07  true     http://e\\r\n"
              "main    Main          false    http://m\n");
}

} // namespace
} // namespace dorvane::cli
