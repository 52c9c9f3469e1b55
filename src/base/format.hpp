#pragma once

// printf-style formatting with the verbs our messages are written in:
//   %s  plain text (an Error prints its message, a value its plain text)
//   %d  decimal integer
//   %v  a value's default text: lists "[a b]", maps "map[k:v]", null "<nil>",
//       floats in shortest form (1e+06 from exponent 6 on), durations "1m30s"
//   %q  double-quoted text with backslash escapes (see Quote)
//   %T  the type name of a value ("string", "float64", "int", "bool", ...)
//   %w  an Error's message; Errorf keeps that error as the cause
//   %%  a percent sign
// A width and the "-" flag are accepted for %s, %v, %d and %q ("%-22s"); the
// width counts characters, not bytes.

#include "base/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace dorvane::base {

// One formatting argument; it only refers to the caller's value, which outlives the call.
struct FormatArg {
    enum class Kind { Text, Int, Uint, Float, Bool, Any, Err, Duration, Texts, Nil };
    Kind kind = Kind::Nil;
    std::string_view text;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    bool b = false;
    const nlohmann::json* value = nullptr;
    const Error* err = nullptr;
    const std::vector<std::string>* texts = nullptr;
};

inline FormatArg MakeFormatArg(std::string_view s) {
    FormatArg a;
    a.kind = FormatArg::Kind::Text;
    a.text = s;
    return a;
}
inline FormatArg MakeFormatArg(const std::string& s) {
    FormatArg a;
    a.kind = FormatArg::Kind::Text;
    a.text = s;
    return a;
}
inline FormatArg MakeFormatArg(const char* s) {
    FormatArg a;
    if (s == nullptr) { // a getenv() result, say: printed as <nil>, not a crash
        return a;
    }
    a.kind = FormatArg::Kind::Text;
    a.text = s;
    return a;
}
inline FormatArg MakeFormatArg(bool v) {
    FormatArg a;
    a.kind = FormatArg::Kind::Bool;
    a.b = v;
    return a;
}
template <std::signed_integral T> FormatArg MakeFormatArg(T v) {
    FormatArg a;
    a.kind = FormatArg::Kind::Int;
    a.i = v;
    return a;
}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) FormatArg MakeFormatArg(T v) {
    FormatArg a;
    a.kind = FormatArg::Kind::Uint;
    a.u = v;
    return a;
}
template <std::floating_point T> FormatArg MakeFormatArg(T v) {
    FormatArg a;
    a.kind = FormatArg::Kind::Float;
    a.f = static_cast<double>(v);
    return a;
}
inline FormatArg MakeFormatArg(const nlohmann::json& v) {
    FormatArg a;
    a.kind = FormatArg::Kind::Any;
    a.value = &v;
    return a;
}
inline FormatArg MakeFormatArg(const Error& e) {
    FormatArg a;
    a.kind = FormatArg::Kind::Err;
    a.err = &e;
    return a;
}
template <class Rep, class Period> FormatArg MakeFormatArg(std::chrono::duration<Rep, Period> d) {
    FormatArg a;
    a.kind = FormatArg::Kind::Duration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return a;
}
inline FormatArg MakeFormatArg(const std::vector<std::string>& v) {
    FormatArg a;
    a.kind = FormatArg::Kind::Texts;
    a.texts = &v;
    return a;
}

// Formats `format` with `args`; the core that the templates below call.
std::string FormatArgs(std::string_view format, const FormatArg* args, std::size_t count);

template <class... Args> std::string Sprintf(std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return FormatArgs(format, nullptr, 0);
    } else {
        const FormatArg list[] = {MakeFormatArg(args)...};
        return FormatArgs(format, list, sizeof...(Args));
    }
}

// Builds an Error from a format. The first Error argument consumed by %w
// becomes the cause, so callers can still test for its type.
Error ErrorfArgs(std::string_view format, const FormatArg* args, std::size_t count);

template <class... Args> Error Errorf(std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return ErrorfArgs(format, nullptr, 0);
    } else {
        const FormatArg list[] = {MakeFormatArg(args)...};
        return ErrorfArgs(format, list, sizeof...(Args));
    }
}

// Double-quoted text: '"' and '\' escaped, \a \b \f \n \r \t \v for those controls,
// other non-printable characters as \xHH, \uHHHH or \UHHHHHHHH, invalid UTF-8
// bytes as \xHH; printable non-ASCII characters are kept.
std::string Quote(std::string_view text);

// A float as %v prints it: shortest text that reads back exactly, exponent form
// ("1e+06", "1e-05") when the decimal exponent is below -4 or at least 6.
std::string FormatFloat(double value);

// Duration text: "0s", "300ms", "1.5µs", "1m30s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses duration text: decimal numbers with an optional fraction and a unit
// (ns, us, µs, ms, s, m, h), optionally signed; "0" alone is allowed.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

} // namespace dorvane::base
