#pragma once

// Status lines of the client commands: a coloured symbol, a space and the
// message, on standard output (errors too). Colours follow
// `client.output.color` of the client configuration.

#include "base/format.hpp"

#include <string>
#include <string_view>

namespace dorvane::cli {

enum class StatusKind { Success, Error, Warning, Info };

// The line for `message` including its line feed; without escape sequences
// when `color` is false. `message` is one line: its line feeds and every
// other control it carries (server text often ends up here) are written out
// visibly, so only the colours added here reach the terminal.
std::string FormatStatusLine(StatusKind kind, std::string_view message, bool color);

// Writes the status line to standard output with the configured colour setting.
void WriteStatusLine(StatusKind kind, std::string_view message);

template <class... Args> void PrintSuccess(std::string_view format, const Args&... args) {
    WriteStatusLine(StatusKind::Success, base::Sprintf(format, args...));
}

template <class... Args> void PrintError(std::string_view format, const Args&... args) {
    WriteStatusLine(StatusKind::Error, base::Sprintf(format, args...));
}

template <class... Args> void PrintWarning(std::string_view format, const Args&... args) {
    WriteStatusLine(StatusKind::Warning, base::Sprintf(format, args...));
}

template <class... Args> void PrintInfo(std::string_view format, const Args&... args) {
    WriteStatusLine(StatusKind::Info, base::Sprintf(format, args...));
}

} // namespace dorvane::cli
