/*
 * Checks UTF-8 text handling against fixed samples: display width, trimming, lower case, decoding,
 * character classes and the escaping of control characters. The samples mix ASCII, wide and
 * combining characters with malformed bytes, because each function has to give a defined result
 * for bytes that are no character. Byte strings are used for the malformed input, and code points
 * for the class checks.
 */
#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvane::base {
namespace {

TEST(UnicodeTest, DisplayWidth) {
    struct Case {
        std::string text;
        std::size_t want;
    };
    // Width counts terminal columns, not bytes or characters: a wide character takes two, a
    // combining mark or control character none. So "é部a" is 1 + 2 + 1 = 4.
    const std::vector<Case> cases{
        {"", 0},
        {"abc", 3},
        {"部署", 4},
        {"ｈｉ", 4},      // fullwidth
        {"e\xcc\x81", 1}, // e + combining acute
        {"\x01\t", 0},
        {"é部a", 4},
        {"😀", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DisplayWidth(c.text), c.want) << c.text;
    }
}

TEST(UnicodeTest, TrimSpaceRemovesAsciiAndUnicodeSpaceAtBothEnds) {
    struct Case {
        std::string name;
        std::string text;
        std::string want;
    };
    // Trimming has to work on whole characters. The bytes e3 80 in the truncated case are the
    // start of U+3000, which is e3 80 80, yet they must stay because they do not form a space.
    const std::vector<Case> cases{
        {"empty", "", ""},
        {"only_space", " \t\n\v\f\r", ""},
        {"ascii", "  a b\t\n", "a b"},
        {"nbsp_and_ideographic", "\u00a0\u3000x\u3000\u00a0", "x"},
        {"next_line_and_line_separator", "\u0085x\u2028", "x"},
        {"inner_space_kept", "\u2003a\u2003b\u2003", "a\u2003b"},
        {"non_space_multibyte_kept", "\u00e9\u90e8", "\u00e9\u90e8"},
        // A lone byte that would be U+0085 or U+00A0 as a character is no space.
        {"invalid_bytes_kept", "\x85x\xa0", "\x85x\xa0"},
        {"truncated_sequence_kept", "x\xe3\x80", "x\xe3\x80"},
        {"zero_width_space_is_no_space", "\u200bx", "\u200bx"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrimSpace(c.text), c.want) << c.name;
    }
}

TEST(UnicodeTest, ToLowerIsUnicodeAware) {
    EXPECT_EQ(ToLower("ÄBC"), "äbc");
    EXPECT_EQ(ToLower("Scenario_ID"), "scenario_id");
    // Each letter is mapped without regard to its place in the word, so the last sigma becomes σ
    // and not the word-final ς.
    EXPECT_EQ(ToLower("ΣΑΣ"), "σασ");
    EXPECT_EQ(ToLower("部署 OK"), "部署 ok");
    // The literal is split because B is a hex digit and would otherwise be read as part of the
    // \xff escape.
    EXPECT_EQ(ToLower("A\xff"
                      "B"),
              "a\xff"
              "b"); // invalid bytes kept as they are
}

TEST(UnicodeTest, DecodeRuneAndCount) {
    EXPECT_EQ(DecodeRune("部").rune, U'部');
    EXPECT_EQ(DecodeRune("部").size, 3U);
    // In order: a byte that UTF-8 never uses, a sequence cut short, an encoded surrogate, an
    // overlong form and a lone continuation byte. A size of 1 lets a caller step over one bad byte
    // and go on decoding.
    for (const std::string bad : {"\xff", "\xe4\xb8", "\xed\xa0\x80", "\xc0\xaf", "\x80"}) {
        const auto r = DecodeRune(bad);
        EXPECT_EQ(r.rune, kRuneError) << bad;
        EXPECT_EQ(r.size, 1U) << bad;
    }
    EXPECT_EQ(RuneCount("部署a\xff"), 4U);
    std::string out;
    AppendRune(out, U'部');
    AppendRune(out, 0x110000); // beyond Unicode
    EXPECT_EQ(out, "部\xef\xbf\xbd");
}

TEST(UnicodeTest, CharacterClasses) {
    EXPECT_TRUE(IsLetter(U'a'));
    EXPECT_TRUE(IsLetter(U'部'));
    EXPECT_FALSE(IsLetter(U'1'));
    EXPECT_TRUE(IsDigit(U'7'));
    // A digit need not be ASCII, so a true result does not allow subtracting '0' to get its value.
    EXPECT_TRUE(IsDigit(U'٣')); // Arabic-Indic three
    EXPECT_FALSE(IsDigit(U'x'));
    EXPECT_TRUE(IsSpace(U' '));
    EXPECT_TRUE(IsSpace(0x85));
    EXPECT_TRUE(IsSpace(0x3000)); // ideographic space
    EXPECT_FALSE(IsSpace(U'x'));
    EXPECT_TRUE(IsPrint(U' '));
    EXPECT_TRUE(IsPrint(U'€'));
    EXPECT_FALSE(IsPrint(0xA0)); // only the ASCII space counts as printable space
    EXPECT_FALSE(IsPrint(U'\t'));
    EXPECT_FALSE(IsPrint(0x2028));
}

// An empty multiLine stands for oneLine, so a case cannot expect an empty text from Keep alone.
struct EscapeCase {
    std::string name;
    std::string text;
    std::string oneLine;   // LineBreaks::Escape
    std::string multiLine; // LineBreaks::Keep; "" = same as oneLine
};

class EscapeControlsTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeControlsTest, WritesOutWhatATerminalWouldActOn) {
    const auto& c = GetParam();
    EXPECT_EQ(EscapeControls(c.text, LineBreaks::Escape), c.oneLine);
    EXPECT_EQ(EscapeControls(c.text, LineBreaks::Keep),
              c.multiLine.empty() ? c.oneLine : c.multiLine);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    EscapeControlsTest,
    testing::Values(
        EscapeCase{
            "plain_text_unchanged", "deploy web 1.0 \\ \"ok\"", "deploy web 1.0 \\ \"ok\"", ""},
        EscapeCase{"wide_and_combining_unchanged", "部署 e\xcc\x81 😀", "部署 e\xcc\x81 😀", ""},
        EscapeCase{"title_setting_osc", "\x1b]0;pwned\x07name", "\\x1b]0;pwned\\x07name", ""},
        EscapeCase{"clear_screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H", ""},
        EscapeCase{"carriage_return_fake_line", "x\r✓ done", "x\\r✓ done", ""},
        EscapeCase{"line_feed_and_tab", "a\tb\nc", "a\\tb\\nc", "a\tb\nc"},
        EscapeCase{"nul_and_del", std::string("a\0b\x7f", 4), "a\\x00b\\x7f", ""},
        EscapeCase{
            "c1_controls", "\u0080\u009b31m\u0085\u00a0", "\\u0080\\u009b31m\\u0085\u00a0", ""},
        EscapeCase{"lone_c1_byte_is_invalid_utf8",
                   "\x9b"
                   "31m",
                   "\\x9b31m",
                   ""},
        EscapeCase{"invalid_and_truncated_utf8",
                   "\xff\xc0\xaf x\xe3\x80",
                   "\\xff\\xc0\\xaf x\\xe3\\x80",
                   ""},
        EscapeCase{"encoded_surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", ""},
        EscapeCase{"replacement_character_is_text", "\ufffd", "\ufffd", ""}),
    [](const auto& p) { return p.param.name; });

} // namespace
} // namespace dorvane::base
