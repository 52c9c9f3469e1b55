/*
 * Builds status lines and prints them. styleOf maps the kind to a symbol and a colour,
 * FormatStatusLine composes the text from its arguments alone, and WriteStatusLine supplies the
 * configured colour setting and flushes the result.
 */
#include "cli/output.hpp"

#include "base/unicode.hpp"
#include "cli/client_config.hpp"

#include <iostream>

namespace dorvane::cli {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

struct Style {
    std::string_view symbol;
    std::string_view color;
};

Style styleOf(StatusKind kind) {
    switch (kind) {
    case StatusKind::Success:
        return {"\u2713", "\x1b[32m"};
    case StatusKind::Error:
        return {"\u2717", "\x1b[31m"};
    case StatusKind::Warning:
        return {"\u26a0", "\x1b[33m"};
    case StatusKind::Info:
        return {"\u2139", "\x1b[34m"};
    }
    // Reached only by a value outside the enumerators; without colour, such a line starts with the
    // space that follows the empty symbol.
    return {"", ""};
}

} // namespace

std::string FormatStatusLine(StatusKind kind, std::string_view message, bool color) {
    const Style style = styleOf(kind);
    std::string line;
    if (color) {
        line += style.color;
    }
    line += style.symbol;
    if (color) {
        line += kReset;
    }
    line += ' ';
    line += base::EscapeControls(message, base::LineBreaks::Escape);
    line += '\n';
    return line;
}

void WriteStatusLine(StatusKind kind, std::string_view message) {
    std::cout << FormatStatusLine(kind, message, GetClientConfig().Client.Output.Color)
              << std::flush;
}

} // namespace dorvane::cli
