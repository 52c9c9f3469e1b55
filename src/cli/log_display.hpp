#pragma once

// How the command line shows task log entries, during a watch and in `logs`:
// one line per entry, "[LEVEL] HH:MM:SS message key=value ...", entries below
// the configured `client.output.log_level` left out.

#include "base/value.hpp"
#include "models/log_entry.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dorvane::cli {

// The fields of an entry as "key=value" pairs joined by single spaces, without
// the keys that the line already shows (task_id, timestamp, level, message).
std::string formatLogFields(const base::Value& fields);

// The line for `entry` with its line feed, or nothing when `configuredLevel`
// hides it. Levels rank DEBUG < INFO < WARN < ERROR, compared without regard
// to letter case; a level outside that table on either side hides nothing.
std::optional<std::string>
formatLogEntry(const models::LogEntry& entry, std::string_view configuredLevel, bool color);

// Writes the line for `entry` to standard output with the configured level
// and colour setting.
void displayLogEntry(const models::LogEntry& entry);

} // namespace dorvane::cli
