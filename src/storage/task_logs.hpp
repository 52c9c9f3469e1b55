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
//
// A playbook run's entry ("ansible-playbook", fields exec_id, output and, for
// a failed run, error) keeps output up to the storage's cap whole. Longer
// output keeps its first and last cap/2 bytes, each cut at a UTF-8 character
// boundary, around the line "[… N bytes omitted …]" (N the exact count of
// bytes left out). The entry is written straight from the run's output file,
// so neither the output nor the entry is ever held in memory whole.

#include "base/error.hpp"
#include "base/time.hpp"
#include "models/log_entry.hpp"

#include <cstdint>
#include <functional>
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

// Writes `entries` to `fd` as the JSON array the log listing answers with.
[[nodiscard]] base::Status WriteLogEntriesJSON(const std::vector<models::LogEntry>& entries,
                                               int fd);

// Which bytes of an output of `size` bytes an entry keeps under `cap` (0: no
// cap): [0, headEnd) and [tailStart, size). `byteAt` reads the byte at an
// offset; it is asked only near the two cuts.
struct OutputCut {
    std::uint64_t headEnd = 0;
    std::uint64_t tailStart = 0;
    bool Cut() const { return headEnd < tailStart; }
    std::uint64_t Omitted() const { return tailStart - headEnd; }
};
OutputCut CutOutput(std::uint64_t size,
                    std::uint64_t cap,
                    const std::function<unsigned char(std::uint64_t)>& byteAt);

// What stands between the kept head and tail: the marker line, preceded by a
// line break unless the head is empty or ends one.
std::string OmittedMarker(std::uint64_t omitted, std::string_view head);

// Output collected in memory within a cap: at most about `cap` bytes are
// held, whatever is appended. Text() is what an entry stores for it.
class CappedOutput {
public:
    explicit CappedOutput(std::uint64_t cap);
    void Append(std::string_view piece);
    std::uint64_t Size() const { return size; }
    std::string Text() const;

private:
    std::uint64_t cap;
    std::uint64_t size = 0;
    std::string head; // the first bytes, a few past cap/2
    std::string tail; // the last bytes seen, trimmed to cap/2 when it doubles
};

// Appends text given in pieces as the body of one JSON string (no quotes),
// exactly as base::json::AppendQuoted would escape the whole text at once: a
// character split across two pieces is held back until it is complete.
class QuotedStream {
public:
    void Feed(std::string_view piece, std::string& out);
    void Finish(std::string& out);

private:
    std::string pending;
};

} // namespace dorvane::storage
