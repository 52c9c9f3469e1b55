#pragma once

// UTF-8 decoding and the character classes, case mapping and terminal widths
// that user-facing text needs (backed by utf8proc).

#include <cstddef>
#include <string>
#include <string_view>

namespace dorvane::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the character at the start of `text`. Returns the character and the
// number of bytes it takes; an invalid or truncated sequence gives
// (kRuneError, 1). `text` must not be empty.
struct DecodedRune {
    char32_t rune;
    std::size_t size;
};
DecodedRune DecodeRune(std::string_view text);

void AppendRune(std::string& out, char32_t rune);

bool IsLetter(char32_t rune);
bool IsUpper(char32_t rune); // upper-case letters
bool IsLower(char32_t rune); // lower-case letters
bool IsDigit(char32_t rune); // decimal digits of any script
bool IsSpace(char32_t rune);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t rune);

// `text` without leading and trailing white space: the characters IsSpace
// accepts, ASCII and Unicode alike. Invalid bytes are not space and stay.
std::string_view TrimSpace(std::string_view text);

// Unicode lower case of every character; invalid bytes are kept as they are.
std::string ToLower(std::string_view text);

// Terminal columns `text` occupies: East Asian wide and fullwidth characters
// count 2, combining marks and controls 0, everything else 1.
std::size_t DisplayWidth(std::string_view text);

// Number of characters (runes) in `text`.
std::size_t RuneCount(std::string_view text);

// Whether line feeds and tabs are part of the text (a log message, playbook
// output) or would break its layout (a table cell, a name on a status line).
enum class LineBreaks { Keep, Escape };

// `text` made safe to print on a terminal: every character a terminal could
// act on is written out visibly instead. C0 controls become "\n", "\t", "\r"
// or "\xHH", DEL "\x7f", C1 controls (U+0080 to U+009F) "\u00HH", and each
// byte that is not part of valid UTF-8 "\xHH". Line feed and tab stay as they
// are when `lineBreaks` is Keep. All other characters, the backslash included,
// are copied unchanged.
std::string EscapeControls(std::string_view text, LineBreaks lineBreaks);

} // namespace dorvane::base
