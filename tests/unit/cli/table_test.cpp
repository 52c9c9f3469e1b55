#include "cli/table.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace dorvane::cli {
namespace {

std::string table(const std::vector<std::string>& headers,
                  const std::vector<std::vector<std::string>>& rows,
                  int gap) {
    std::ostringstream out;
    writeDisplayWidthTable(out, headers, rows, gap);
    return out.str();
}

TEST(WriteDisplayWidthTable, PadsEveryCellToItsColumnIncludingTheLast) {
    EXPECT_EQ(table({"A", "BB"}, {{"x", "y"}, {"long", "z"}}, 2),
              "A     BB\n"
              "x     y \n"
              "long  z \n");
}

TEST(WriteDisplayWidthTable, CountsWideCharactersAsTwoColumns) {
    // Four Chinese characters are eight columns; the next column starts after them and the gap.
    EXPECT_EQ(table({"NAME", "V"}, {{"部署模型", "1"}, {"web", "2"}}, 2),
              "NAME      V\n"
              "部署模型  1\n"
              "web       2\n");
}

TEST(WriteDisplayWidthTable, HeadersFixTheColumns) {
    EXPECT_EQ(table({}, {{"x"}}, 2), "");
    EXPECT_EQ(table({"A", "B"}, {{"1", "2", "ignored"}, {"3"}}, 1), "A B\n1 2\n3  \n");
    EXPECT_EQ(table({"A", "B"}, {{"1", "2"}}, -3), "AB\n12\n");
}

TEST(PadToDisplayWidth, PadsByDisplayWidthAndNeverCuts) {
    EXPECT_EQ(padToDisplayWidth("ab", 4), "ab  ");
    EXPECT_EQ(padToDisplayWidth("中文", 6), "中文  ");
    EXPECT_EQ(padToDisplayWidth("中文", 4), "中文");
    EXPECT_EQ(padToDisplayWidth("toolong", 3), "toolong");
    EXPECT_EQ(padToDisplayWidth("e\u0301", 2), "e\u0301 "); // a combining mark takes no column
}

TEST(FirstRunes, CutsAtCharactersNotBytes) {
    EXPECT_EQ(firstRunes("abc", 2), "ab");
    EXPECT_EQ(firstRunes("abc", 5), "abc");
    EXPECT_EQ(firstRunes("中文名字", 3), "中文名");
    EXPECT_EQ(firstRunes("", 3), "");
}

TEST(WriteDisplayWidthTable, EscapesCellsAndMeasuresTheEscapedText) {
    // "\x1b[2Jx" prints as 8 columns; a line feed cannot start a row of its own.
    EXPECT_EQ(table({"NAME", "V"}, {{"\x1b[2Jx", "1"}, {"a\nFAKE", "2"}}, 2),
              "NAME      V\n"
              "\\x1b[2Jx  1\n"
              "a\\nFAKE   2\n");
}

} // namespace
} // namespace dorvane::cli
