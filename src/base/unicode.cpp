/*
 * Walks UTF-8 text character by character to classify, lower-case, measure, trim and escape it.
 * The text functions share one decoding step that reports a character and its byte length, and
 * they cut that many bytes off the front of a view until it is empty. An invalid byte counts as a
 * character of length 1, so the loops keep moving on any input. Several functions handle ASCII
 * bytes directly and decode just the rest.
 */
#include "base/unicode.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace dorvane::base {

DecodedRune DecodeRune(std::string_view text) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()),
                                    &cp);
    if (n <= 0 || cp < 0) {
        // Size 1 marks the failure: a real U+FFFD in the text takes three bytes, so callers can
        // tell the two apart.
        return {kRuneError, 1};
    }
    return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

void AppendRune(std::string& out, char32_t rune) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(rune), buf);
    if (n <= 0) {
        // A value that cannot be encoded is replaced by kRuneError, which does encode, so the
        // recursion ends after one step.
        AppendRune(out, kRuneError);
        return;
    }
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

namespace {

utf8proc_category_t category(char32_t rune) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(rune));
}

} // namespace

bool IsLetter(char32_t rune) {
    const auto c = category(rune);
    // Relies on utf8proc numbering its letter categories in one run, from Lu to Lo; the range
    // checks in IsPrint and IsSpace rest on the same order.
    return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}

bool IsUpper(char32_t rune) {
    return category(rune) == UTF8PROC_CATEGORY_LU;
}

bool IsLower(char32_t rune) {
    return category(rune) == UTF8PROC_CATEGORY_LL;
}

bool IsDigit(char32_t rune) {
    return category(rune) == UTF8PROC_CATEGORY_ND;
}

bool IsSpace(char32_t rune) {
    switch (rune) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
        return true;
    default:
        // The cases above settle everything up to 0xFF. The control characters among them need
        // listing because their category is control, not separator.
        return rune > 0xFF && category(rune) >= UTF8PROC_CATEGORY_ZS &&
               category(rune) <= UTF8PROC_CATEGORY_ZP;
    }
}

bool IsPrint(char32_t rune) {
    if (rune == U' ') {
        return true;
    }
    const auto c = category(rune);
    return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

std::string ToLower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto [rune, size] = DecodeRune(text);
        // Both tests are needed: without the size check a real U+FFFD would lose two of its three
        // bytes.
        if (rune == kRuneError && size == 1) {
            out.push_back(text.front());
        } else {
            AppendRune(
                out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(rune))));
        }
        text.remove_prefix(size);
    }
    return out;
}

std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    while (!text.empty()) {
        const auto [rune, size] = DecodeRune(text);
        const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(rune));
        // Widths of zero or less add nothing. An invalid byte is measured as kRuneError.
        width += w > 0 ? static_cast<std::size_t>(w) : 0;
        text.remove_prefix(size);
    }
    return width;
}

std::size_t RuneCount(std::string_view text) {
    // Mostly plain ASCII (log fields, IDs): one byte per rune.
    if (std::all_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x80;
        })) {
        return text.size();
    }
    std::size_t n = 0;
    while (!text.empty()) {
        // Each invalid byte counts as one rune.
        text.remove_prefix(DecodeRune(text).size);
        ++n;
    }
    return n;
}

namespace {

void appendHex(std::string& out, std::string_view prefix, unsigned value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += prefix;
    // Goes from the highest hex digit down, so leading zeros are kept: 0x85 with four digits gives
    // "0085".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += kHex[(value >> shift) & 0xF];
    }
}

} // namespace

std::string EscapeControls(std::string_view text, LineBreaks lineBreaks) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto first = static_cast<unsigned char>(text.front());
        if (first >= 0x20 && first < 0x7F) {
            out += text.front();
            text.remove_prefix(1);
            continue;
        }
        if (first < 0x80) {
            // A carriage return is not covered by Keep and is escaped in both modes.
            if ((first == '\n' || first == '\t') && lineBreaks == LineBreaks::Keep) {
                out += text.front();
            } else if (first == '\n') {
                out += "\\n";
            } else if (first == '\t') {
                out += "\\t";
            } else if (first == '\r') {
                out += "\\r";
            } else {
                appendHex(out, "\\x", first, 2);
            }
            text.remove_prefix(1);
            continue;
        }
        const auto [rune, size] = DecodeRune(text);
        if (rune == kRuneError && size == 1) {
            appendHex(out, "\\x", first, 2);
        } else if (rune <= 0x9F) {
            appendHex(out, "\\u", static_cast<unsigned>(rune), 4);
        } else {
            out.append(text.substr(0, size));
        }
        text.remove_prefix(size);
    }
    return out;
}

namespace {

bool isAsciiSpace(unsigned char ch) {
    // The range from tab to carriage return includes line feed, vertical tab and form feed,
    // matching the ASCII part of IsSpace.
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

} // namespace

// The result is a view into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view text) {
    // ASCII bytes are judged without decoding: they are nearly all there is.
    while (!text.empty()) {
        const auto first = static_cast<unsigned char>(text.front());
        if (first < 0x80) {
            if (!isAsciiSpace(first)) {
                break;
            }
            text.remove_prefix(1);
            continue;
        }
        const DecodedRune rune = DecodeRune(text);
        if (!IsSpace(rune.rune)) {
            break;
        }
        text.remove_prefix(rune.size);
    }
    while (!text.empty()) {
        const auto last = static_cast<unsigned char>(text.back());
        if (last < 0x80) {
            if (!isAsciiSpace(last)) {
                break;
            }
            text.remove_suffix(1);
            continue;
        }
        // Step back to the lead byte of the last character (at most 4 bytes).
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const DecodedRune rune = DecodeRune(text.substr(start));
        // The decoded character must end exactly at the end of the text. In "a" followed by a
        // stray byte 80, the step back lands on "a" with size 1, which does not reach the end, so
        // the byte stays.
        if (start + rune.size != text.size() || !IsSpace(rune.rune)) {
            break;
        }
        text.remove_suffix(rune.size);
    }
    return text;
}

} // namespace dorvane::base
