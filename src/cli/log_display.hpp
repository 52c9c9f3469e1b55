#pragma once

// How the command line shows task log entries, during a watch and in `logs`:
// one line per entry, "[LEVEL] HH:MM:SS message key=value ...", entries below
// the configured `client.output.log_level` left out. Everything on the line
// comes from the server and has its terminal controls written out visibly
// (base::EscapeControls). The message and the field values carry the task's
// own text (the playbook's output is the "output" field): they keep their
// line feeds and tabs, and may be shown unchanged on request. The level and
// the field names are one-line labels and are always escaped.

#include "base/value.hpp"
#include "models/log_entry.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dorvane::cli {

// How log messages and field values are printed: escaped (the default), or
// exactly as the server sent them, colours and cursor movements of the
// playbook included.
enum class MessageText { Escaped, Raw };

// Raw only when `rawRequested` (the `--raw` flag) and standard output is a
// terminal: redirected output is kept free of control sequences whatever
// the flag says.
MessageText chooseMessageText(bool rawRequested);

// The help line of `--raw` on `logs` and `deploy`.
inline constexpr std::string_view kRawFlagUsage =
    "Show log messages unescaped (playbook colours) when output is a terminal";

// The fields of an entry as "key=value" pairs joined by single spaces, without
// the keys that the line already shows (task_id, timestamp, level, message).
std::string formatLogFields(const base::Value& fields, MessageText values = MessageText::Escaped);

// The line for `entry` with its line feed, or nothing when `configuredLevel`
// hides it. Levels rank DEBUG < INFO < WARN < ERROR, compared without regard
// to letter case; a level outside that table on either side hides nothing.
std::optional<std::string> formatLogEntry(const models::LogEntry& entry,
                                          std::string_view configuredLevel,
                                          bool color,
                                          MessageText message = MessageText::Escaped);

// Writes the line for `entry` to standard output with the configured level
// and colour setting.
void displayLogEntry(const models::LogEntry& entry, MessageText message);

} // namespace dorvane::cli
