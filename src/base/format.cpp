/*
 * Turns printf-style formats, values and durations into text, and parses durations back.
 * FormatArgs and ErrorfArgs both run one scanner, format, which takes arguments in order, renders
 * each by its verb and pads it; ErrorfArgs also gets back the first error given to %w and keeps it
 * as the cause. Mismatches between format and arguments do not fail: they show up in the text as
 * "%!" markers. Quote, FormatFloat and FormatDuration serve the renderer and can be called alone.
 */
#include "base/format.hpp"

#include "base/unicode.hpp"
#include "base/value.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace dorvane::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string quoteTexts(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += Quote(texts[i]);
    }
    out += ']';
    return out;
}

std::string joinTexts(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += texts[i];
    }
    out += ']';
    return out;
}

// The %v / %s text of one argument.
std::string plainText(const FormatArg& arg) {
    switch (arg.kind) {
    case FormatArg::Kind::Text:
        return std::string(arg.text);
    case FormatArg::Kind::Int:
        return std::to_string(arg.i);
    case FormatArg::Kind::Uint:
        return std::to_string(arg.u);
    case FormatArg::Kind::Float:
        return FormatFloat(arg.f);
    case FormatArg::Kind::Bool:
        return arg.b ? "true" : "false";
    case FormatArg::Kind::Any:
        return ValueText(*arg.value);
    case FormatArg::Kind::Err:
        return arg.err->message();
    case FormatArg::Kind::Duration:
        return FormatDuration(std::chrono::nanoseconds{arg.i});
    case FormatArg::Kind::Texts:
        return joinTexts(*arg.texts);
    case FormatArg::Kind::Nil:
        return "<nil>";
    }
    return {};
}

std::string typeName(const FormatArg& arg) {
    switch (arg.kind) {
    case FormatArg::Kind::Text:
        return "string";
    case FormatArg::Kind::Int:
        return "int";
    case FormatArg::Kind::Uint:
        return "uint";
    case FormatArg::Kind::Float:
        return "float64";
    case FormatArg::Kind::Bool:
        return "bool";
    case FormatArg::Kind::Any:
        return TypeName(*arg.value);
    case FormatArg::Kind::Err:
        return "*errors.errorString";
    case FormatArg::Kind::Duration:
        return "time.Duration";
    case FormatArg::Kind::Texts:
        return "[]string";
    case FormatArg::Kind::Nil:
        return "<nil>";
    }
    return "<nil>";
}

// A verb that does not suit the argument's kind yields a marker instead of failing: %d with the
// text "x" gives "%!d(string=x)". An unknown verb takes the same form.
std::string render(char verb, const FormatArg& arg) {
    switch (verb) {
    case 's':
    case 'v':
    case 'w':
        return plainText(arg);
    case 'd':
        if (arg.kind == FormatArg::Kind::Int || arg.kind == FormatArg::Kind::Uint) {
            return plainText(arg);
        }
        if (arg.kind == FormatArg::Kind::Any && arg.value->is_number_integer()) {
            return plainText(arg);
        }
        return "%!d(" + typeName(arg) + "=" + plainText(arg) + ")";
    case 'q':
        if (arg.kind == FormatArg::Kind::Texts) {
            return quoteTexts(*arg.texts);
        }
        if (arg.kind == FormatArg::Kind::Any && !arg.value->is_string()) {
            return "%!q(" + typeName(arg) + "=" + plainText(arg) + ")";
        }
        return Quote(plainText(arg));
    case 'T':
        return typeName(arg);
    default:
        return std::string("%!") + verb + "(" + typeName(arg) + "=" + plainText(arg) + ")";
    }
}

// Width counts code points, not bytes, so accented text lines up: "é" is two bytes but gets three
// blanks at width 4. Longer text is never cut.
void pad(std::string& out, const std::string& text, std::size_t width, bool left) {
    const std::size_t n = RuneCount(text);
    if (n >= width) {
        out += text;
        return;
    }
    if (left) {
        out += text;
        out.append(width - n, ' ');
    } else {
        out.append(width - n, ' ');
        out += text;
    }
}

// A directive is '%', any '-' signs, a decimal width and one verb byte. "%-6s|" with "ab" gives
// "ab", four blanks and "|". `wrapped` may be null, and then %w prints like %v.
std::string
format(std::string_view fmt, const FormatArg* args, std::size_t count, const Error** wrapped) {
    std::string out;
    out.reserve(fmt.size() + 16 * count);
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        const char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        bool left = false;
        std::size_t width = 0;
        std::size_t j = i + 1;
        while (j < fmt.size() && fmt[j] == '-') {
            left = true;
            ++j;
        }
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
            width = width * 10 + static_cast<std::size_t>(fmt[j] - '0');
            ++j;
        }
        if (j >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        const char verb = fmt[j];
        i = j;
        // "%%" takes no argument, so `next` stays put.
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next >= count) {
            out += std::string("%!") + verb + "(MISSING)";
            continue;
        }
        const FormatArg& arg = args[next++];
        // The first error given to %w becomes the cause; later ones still print but are not kept.
        // The pointer refers to the caller's object, so it must be copied before the arguments go
        // away.
        if (verb == 'w' && wrapped != nullptr && *wrapped == nullptr &&
            arg.kind == FormatArg::Kind::Err) {
            *wrapped = arg.err;
        }
        pad(out, render(verb, arg), width, left);
    }
    // Unused arguments are listed with their types: format "a" with the integer 1 gives "a%!(EXTRA
    // int=1)".
    if (next < count) {
        out += "%!(EXTRA ";
        for (std::size_t k = next; k < count; ++k) {
            if (k > next) {
                out += ", ";
            }
            out += typeName(args[k]) + "=" + plainText(args[k]);
        }
        out += ")";
    }
    return out;
}

} // namespace

std::string FormatArgs(std::string_view fmt, const FormatArg* args, std::size_t count) {
    return format(fmt, args, count, nullptr);
}

Error ErrorfArgs(std::string_view fmt, const FormatArg* args, std::size_t count) {
    const Error* cause = nullptr;
    std::string text = format(fmt, args, count, &cause);
    if (cause == nullptr) {
        return Error(std::move(text));
    }
    // Keep the cause's chain and payload: the message is already complete.
    return Error::WithCause(std::move(text), *cause);
}

// Each turn of the loop consumes one code point, or one invalid byte, and either copies it or
// writes an escape. An "a", a newline and the byte FF become "a\n\xff", quotes included.
std::string Quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        // Printable ASCII other than the quote and the backslash stands for itself.
        const auto first = static_cast<unsigned char>(text.front());
        if (first >= 0x20 && first < 0x7F && first != '"' && first != '\\') {
            out += static_cast<char>(first);
            text.remove_prefix(1);
            continue;
        }
        const auto [rune, size] = DecodeRune(text);
        // Size 1 marks a byte that is not valid UTF-8. A real U+FFFD in the text takes three bytes
        // and goes on to the checks below.
        if (rune == kRuneError && size == 1) {
            const auto byte = static_cast<unsigned char>(text.front());
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
            text.remove_prefix(1);
            continue;
        }
        const std::string_view raw = text.substr(0, size);
        text.remove_prefix(size);
        if (rune == U'"' || rune == U'\\') {
            out += '\\';
            out += static_cast<char>(rune);
            continue;
        }
        if (IsPrint(rune)) {
            out += raw;
            continue;
        }
        // `continue` here goes on with the outer while loop; just the default case reaches the
        // numeric escapes below.
        switch (rune) {
        case U'\a':
            out += "\\a";
            continue;
        case U'\b':
            out += "\\b";
            continue;
        case U'\f':
            out += "\\f";
            continue;
        case U'\n':
            out += "\\n";
            continue;
        case U'\r':
            out += "\\r";
            continue;
        case U'\t':
            out += "\\t";
            continue;
        case U'\v':
            out += "\\v";
            continue;
        default:
            break;
        }
        // The escape length follows the code point: two hex digits for the remaining control
        // characters and DEL (0x01 gives \x01), four up to U+FFFF, eight above.
        if (rune < U' ' || rune == 0x7F) {
            out += "\\x";
            out += kHex[(rune >> 4) & 0xF];
            out += kHex[rune & 0xF];
        } else if (rune < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += kHex[(rune >> shift) & 0xF];
            }
        } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) {
                out += kHex[(rune >> shift) & 0xF];
            }
        }
    }
    out += '"';
    return out;
}

// Formats in scientific form first to learn the decimal exponent, then chooses. Without a
// precision, to_chars writes the shortest digits that read back as the same value. 123456 has
// exponent 5 and stays "123456"; 1234567 has 6 and becomes "1.234567e+06"; 0.0001 stays fixed and
// 0.00001 becomes "1e-05".
std::string FormatFloat(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    std::array<char, 64> buf{};
    auto sci =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    const std::string_view text(buf.data(), static_cast<std::size_t>(sci.ptr - buf.data()));
    const auto e = text.find('e');
    int exponent = 0;
    // from_chars does not accept a plus sign, so "e+06" is read from the 0, while the minus of
    // "e-05" is kept.
    std::from_chars(
        text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    if (value != 0 && (exponent < -4 || exponent >= 6)) {
        // Copied out before the fixed form overwrites `buf`, which `text` points into.
        return std::string(text);
    }
    auto fixed =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    return std::string(buf.data(), fixed.ptr);
}

namespace {

// Writes the fraction of v / 10^prec (".123") into the tail of buf, without
// trailing zeros and without the point when the fraction is zero.
std::size_t fmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
    // Digits come out from the right, and printing begins at the first one that is not zero: 1050
    // with prec 3 writes ".05" and leaves 1 in `v` for fmtInt.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        const auto digit = v % 10;
        print = print || digit != 0;
        if (print) {
            buf[--w] = static_cast<char>('0' + digit);
        }
        v /= 10;
    }
    if (print) {
        buf[--w] = '.';
    }
    return w;
}

std::size_t fmtInt(char* buf, std::size_t w, std::uint64_t v) {
    if (v == 0) {
        buf[--w] = '0';
        return w;
    }
    while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return w;
}

} // namespace

// Fills the buffer from its end, so units and digits are written last to first. 1,500 ns gives
// "1.5µs", 90 s gives "1m30s" and 3,600 s gives "1h0m0s". The longest result, for the lowest
// count, has 25 characters and fits.
std::string FormatDuration(std::chrono::nanoseconds d) {
    char buf[40];
    std::size_t w = sizeof buf;
    const std::int64_t n = d.count();
    // Negating in unsigned arithmetic keeps the lowest int64 value in range: it becomes 2^63,
    // which int64 cannot hold.
    std::uint64_t u = n < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(n)
                            : static_cast<std::uint64_t>(n);
    const bool neg = n < 0;
    constexpr std::uint64_t kSecond = 1'000'000'000;
    if (u < kSecond) {
        int prec = 0;
        buf[--w] = 's';
        if (u == 0) {
            return "0s";
        }
        if (u < 1'000) {
            prec = 0;
            buf[--w] = 'n';
        } else if (u < 1'000'000) {
            prec = 3;
            buf[--w] = '\xB5'; // "µ" is C2 B5
            buf[--w] = '\xC2';
        } else {
            prec = 6;
            buf[--w] = 'm';
        }
        w = fmtFrac(buf, w, u, prec);
        w = fmtInt(buf, w, u);
    } else {
        buf[--w] = 's';
        // Takes nine digits off `u`, which then counts whole seconds for the lines below.
        w = fmtFrac(buf, w, u, 9);
        w = fmtInt(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = fmtInt(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                w = fmtInt(buf, w, u);
            }
        }
    }
    if (neg) {
        buf[--w] = '-';
    }
    return std::string(buf + w, sizeof buf - w);
}

// Reads an optional sign, then a run of number and unit pairs whose values are added as unsigned
// nanoseconds: "1h30m" is 3,600,000,000,000 plus 1,800,000,000,000. The sign is applied at the
// end.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
    const std::string_view orig = text;
    auto invalid = [&] { return Errorf("time: invalid duration %q", orig); };
    // 2^63, one more than the largest positive count. The magnitude may reach it so that the
    // lowest negative duration can be parsed.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

    bool neg = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        neg = text.front() == '-';
        text.remove_prefix(1);
    }
    // Zero alone may go without a unit; "-0" also passes because the sign is gone by now.
    if (text == "0") {
        return std::chrono::nanoseconds{0};
    }
    if (text.empty()) {
        return invalid();
    }
    std::uint64_t total = 0;
    while (!text.empty()) {
        // A unit runs up to the next digit or point, so this can fail just in the first round, as
        // for "h".
        if (!(text.front() == '.' || (text.front() >= '0' && text.front() <= '9'))) {
            return invalid();
        }
        // Whole part.
        std::uint64_t v = 0;
        std::size_t i = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (v > (kLimit - 1) / 10) {
                return invalid();
            }
            v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
            if (v > kLimit) {
                return invalid();
            }
        }
        const bool pre = i > 0;
        text.remove_prefix(i);
        // Fraction.
        std::uint64_t f = 0;
        double scale = 1;
        bool post = false;
        if (!text.empty() && text.front() == '.') {
            text.remove_prefix(1);
            std::size_t k = 0;
            bool overflow = false;
            for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
                // Digits that no longer fit are read past but dropped; `scale` grows only with the
                // digits kept, so the fraction loses precision, not size.
                if (overflow) {
                    continue;
                }
                if (f > (kLimit - 1) / 10) {
                    overflow = true;
                    continue;
                }
                const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(text[k] - '0');
                if (y > kLimit) {
                    overflow = true;
                    continue;
                }
                f = y;
                scale *= 10;
            }
            post = k > 0;
            text.remove_prefix(k);
        }
        // At least one digit is needed on either side of the point: ".5s" and "5.s" pass, ".s"
        // does not.
        if (!pre && !post) {
            return invalid();
        }
        // Unit.
        std::size_t u = 0;
        // The name is taken whole before it is compared, so "5ms" is milliseconds and not minutes
        // with an "s" left over.
        while (u < text.size() && text[u] != '.' && !(text[u] >= '0' && text[u] <= '9')) {
            ++u;
        }
        if (u == 0) {
            return Errorf("time: missing unit in duration %q", orig);
        }
        const std::string_view unitName = text.substr(0, u);
        text.remove_prefix(u);
        std::uint64_t unit = 0;
        if (unitName == "ns") {
            unit = 1;
        } else if (unitName == "us" || unitName == "\xC2\xB5s" || unitName == "\xCE\xBCs") {
            unit = 1'000;
        } else if (unitName == "ms") {
            unit = 1'000'000;
        } else if (unitName == "s") {
            unit = 1'000'000'000;
        } else if (unitName == "m") {
            unit = 60'000'000'000;
        } else if (unitName == "h") {
            unit = 3'600'000'000'000;
        } else {
            return Errorf("time: unknown unit %q in duration %q", unitName, orig);
        }
        if (v > kLimit / unit) {
            return invalid();
        }
        v *= unit;
        // For "1.5h", `v` is 3,600,000,000,000, `f` is 5 and `scale` 10, so 5 times
        // 360,000,000,000 adds half an hour. The cast cuts off parts of a nanosecond, so "0.5ns"
        // is 0.
        if (f > 0) {
            v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                            (static_cast<double>(unit) / scale));
            if (v > kLimit) {
                return invalid();
            }
        }
        total += v;
        if (total > kLimit) {
            return invalid();
        }
    }
    if (neg) {
        // With `total` at 2^63 the unsigned negation and the cast give the lowest int64 value.
        return std::chrono::nanoseconds{static_cast<std::int64_t>(0 - total)};
    }
    // A positive duration ends at 2^63 - 1.
    if (total > kLimit - 1) {
        return invalid();
    }
    return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

} // namespace dorvane::base
