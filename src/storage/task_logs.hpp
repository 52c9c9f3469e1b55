#pragma once

// Task log files: every task keeps daily text files
// <base>/tasks/<taskID>/logs/<YYYY-MM-DD>.log, appended to one entry at a time.
// An entry is a header line and a fields line:
//
//   [2024-01-31 13:05:09.123] INFO Starting plugin execution
//   {"plugin":"nginx","step":1}
//
// The fields line is empty when the entry has no fields. The message is
// written verbatim, so a multi-line message spans several physical lines; the
// reader joins such continuation lines back with single spaces.

#include "base/error.hpp"
#include "base/time.hpp"
#include "models/log_entry.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dorvane::storage {

// The daily file an entry stamped `timestamp` goes to, "2024-01-31.log", by
// the date in the timestamp's own offset.
std::string TaskLogFileName(const base::Time& timestamp);

// The text one entry appends: header line and fields line. Fails only when a
// field value has no JSON form (NaN, infinity).
[[nodiscard]] base::Result<std::string> FormatTaskLogEntry(const models::LogEntry& entry);

// The entries of one log file's `content` that pass `filter` (levels and the
// inclusive time bounds; paging is the caller's). Lenient by design: empty and
// stray lines are skipped, an entry whose header does not parse is dropped
// with an Error line in the server log naming `path`, and fields that do not
// decode as a JSON object become an empty map. Never fails, whatever the bytes.
std::vector<models::LogEntry> ParseTaskLogText(std::string_view content,
                                               const models::LogFilter& filter,
                                               std::string_view path = {});

} // namespace dorvane::storage
