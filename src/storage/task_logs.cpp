/*
 * Appends the log entries of a task, captured output among them, to one text file per day and
 * reads them back as entries or as a JSON array. SaveTaskLog and SaveTaskLogOutput share the
 * two-line form of FormatTaskLogEntry; ParseTaskLogText and FileStorage::WriteTaskLogsJSON
 * recognise it by the same rules, so a change to one has to be made in all. Large texts pass
 * through in pieces: QuotedStream escapes, StringDecoder unescapes, and LineScanner and Skeleton
 * keep file offsets in place of text. Those offsets hold because mu is held shared while reading
 * and exclusively while appending.
 */
#include "storage/task_logs.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"
#include "log/logger.hpp"
#include "storage/detail/common.hpp"
#include "storage/file_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>

namespace dorvane::storage {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirPerm = 0700;
constexpr mode_t kLogFilePerm = 0600;
constexpr std::string_view kTimestampLayout = "2006-01-02 15:04:05.000";
// A header's closing bracket stands within this many characters; a longer
// bracketed text at the start of a line is program output, not a timestamp.
constexpr std::size_t kHeaderBracketLimit = 50;

// Reads the timestamp of a header: "2024-01-31 13:05:09.123", every width
// fixed, no zone. The wall clock is taken as UTC.
base::Result<base::Time> parseTimestamp(std::string_view text) {
    struct Element {
        std::string_view literal; // expected before the digits
        int digits;
        std::string_view layout; // what an error names
    };
    static constexpr Element kElements[] = {
        {"", 4, "2006"},
        {"-", 0, "-"},
        {"", 2, "01"},
        {"-", 0, "-"},
        {"", 2, "02"},
        {" ", 0, " "},
        {"", 2, "15"},
        {":", 0, ":"},
        {"", 2, "04"},
        {":", 0, ":"},
        {"", 2, "05"},
        {".", 3, ".000"},
    };
    // Filled by element index, so the separators leave zeros at 1, 3, 5, 7 and 9, and the numbers
    // are picked from the other places below.
    int values[std::size(kElements)] = {};
    std::string_view rest = text;
    for (std::size_t k = 0; k < std::size(kElements); ++k) {
        const Element& e = kElements[k];
        // Captures `rest` by reference and so names the text left at the failing element. For
        // "2024-1-05" the month finds "1-" where two digits are due, and the error quotes "1-05"
        // against "01".
        const auto cannotParse = [&] {
            return base::Errorf("parsing time %q as %q: cannot parse %q as %q",
                                text,
                                kTimestampLayout,
                                rest,
                                e.layout);
        };
        if (!rest.starts_with(e.literal)) {
            return cannotParse();
        }
        const std::string_view afterLiteral = rest.substr(e.literal.size());
        if (afterLiteral.size() < static_cast<std::size_t>(e.digits)) {
            return cannotParse();
        }
        int value = 0;
        for (int d = 0; d < e.digits; ++d) {
            const char ch = afterLiteral[static_cast<std::size_t>(d)];
            if (ch < '0' || ch > '9') {
                return cannotParse();
            }
            value = value * 10 + (ch - '0');
        }
        values[k] = value;
        rest = afterLiteral.substr(static_cast<std::size_t>(e.digits));
    }
    if (!rest.empty()) {
        return base::Errorf("parsing time %q: extra text: %q", text, rest);
    }
    const int year = values[0], month = values[2], day = values[4];
    const int hour = values[6], minute = values[8], second = values[10], millis = values[11];
    const auto outOfRange = [&](std::string_view what) {
        return base::Errorf("parsing time %q: %s out of range", text, what);
    };
    if (month < 1 || month > 12) {
        return outOfRange("month");
    }
    if (hour > 23) {
        return outOfRange("hour");
    }
    if (minute > 59) {
        return outOfRange("minute");
    }
    if (second > 59) {
        return outOfRange("second");
    }
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    // The calendar knows the length of the month: 2023-02-29 is refused, 2024-02-29 passes.
    // Without this test sys_days would turn the first into 1 March.
    if (!date.ok()) {
        return outOfRange("day");
    }
    const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
    base::Time t;
    t.unixSeconds = days * 86400 + hour * 3600 + minute * 60 + second;
    t.nanos = millis * 1'000'000;
    t.offset = 0;
    return t;
}

// One entry from its header text (continuation lines already joined) and its
// fields text (empty when it has none).
base::Result<models::LogEntry>
parseLogLine(std::string_view path, std::string_view header, std::string_view fields) {
    // In "[2024-01-31 13:05:09.123] INFO started now" the bracket is at 24, INFO becomes the level
    // and "started now" the message. An error returned from here costs the callers this one entry;
    // they go on with the next.
    const std::size_t close = header.find(']');
    if (close == std::string_view::npos) {
        log::Error("Invalid log line format: missing timestamp",
                   {{"file_path", path}, {"line_length", header.size()}});
        return base::Error("invalid log line format: missing timestamp");
    }
    const std::string_view timestampText =
        base::TrimSpace(close > 0 ? header.substr(1, close - 1) : std::string_view());
    auto timestamp = parseTimestamp(timestampText);
    if (!timestamp) {
        log::Error(
            "Invalid timestamp",
            {{"file_path", path}, {"timestamp_str", timestampText}, {"error", timestamp.error()}});
        return base::Errorf("invalid timestamp: %w", timestamp.error());
    }
    const std::string_view rest = base::TrimSpace(header.substr(close + 1));
    // Only the first space divides, so the message keeps its own spaces and brackets. A level with
    // nothing after it has no space left once trimmed and is refused.
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) {
        log::Error("Invalid log line format: missing level or message",
                   {{"file_path", path}, {"line_length", header.size()}, {"rest", rest}});
        return base::Error("invalid log line format: missing level or message");
    }
    models::LogEntry entry;
    entry.Timestamp = *timestamp;
    entry.Level = std::string(rest.substr(0, space));
    entry.Message = std::string(rest.substr(space + 1));
    entry.Fields = base::Value::object();
    if (!fields.empty()) {
        // Fields that do not decode leave the map empty; the entry still counts.
        if (auto decoded = base::json::Parse(fields); decoded && decoded->is_object()) {
            entry.Fields = std::move(*decoded);
        }
    }
    return entry;
}

// An empty list of levels lets every level through, and names are compared exactly. Both time
// bounds are inclusive: an entry stamped at StartTime or EndTime itself stays.
bool filterLog(const models::LogEntry& entry, const models::LogFilter& filter) {
    if (!filter.Levels.empty() &&
        std::find(filter.Levels.begin(), filter.Levels.end(), entry.Level) == filter.Levels.end()) {
        return false;
    }
    if (filter.StartTime && entry.Timestamp < *filter.StartTime) {
        return false;
    }
    return !(filter.EndTime && entry.Timestamp > *filter.EndTime);
}

// Looks at the shape only; whether the brackets hold a timestamp is found out in parseLogLine. A
// well-formed header has its bracket at position 24, well inside the limit.
bool isHeader(std::string_view line) {
    if (!line.starts_with('[')) {
        return false;
    }
    const std::size_t close = line.substr(0, kHeaderBracketLimit).find(']');
    return close != std::string_view::npos && close >= 1;
}

// Such bytes have 10 as their top bits. Of the two bytes of é, C3 and A9, the mask turns C3 into
// C0 and A9 into 80, so the second alone matches.
bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// UTF-8 sequences are at most four bytes: a cut moves at most three.
constexpr int kMaxCutShift = 3;

// Stands for the output in an entry formatted around it; see
// SaveTaskLogOutput. The control characters keep it from matching anything a
// field's value could show once encoded.
constexpr std::string_view kOutputPlaceholder = "\001dorvane-output\001";
constexpr std::string_view kOutputKey = "output";

// Output is copied through a buffer of this size and written out once the
// escaped text passes kFlushBytes.
constexpr std::size_t kCopyChunk = 64 * 1024;
constexpr std::size_t kFlushBytes = 256 * 1024;

// pread leaves the file position alone, so single-byte probes, the line scanner and copies of a
// range can share one descriptor. The count may be smaller than `len` and is 0 at the end of the
// file; callers advance by what they got.
base::Result<std::size_t> readAt(int fd, char* buf, std::size_t len, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return base::Error(base::ErrnoText(errno));
        }
    }
}

} // namespace

// Gives the end of the part kept from the front and the start of the part kept from the back. With
// 100 bytes and a cap of 20 these are 10 and 90 before any correction. Corrections move towards
// less text, so what is kept stays within the cap. A cap of 0 means no limit.
OutputCut CutOutput(std::uint64_t size,
                    std::uint64_t cap,
                    const std::function<unsigned char(std::uint64_t)>& byteAt) {
    if (cap == 0 || size <= cap) {
        return {size, size};
    }
    const std::uint64_t half = cap / 2;
    // The head ends before the character its last byte would split; the tail
    // starts after the continuation bytes of a character begun before it.
    std::uint64_t headEnd = half;
    // `headEnd` is the first byte left out; if it continues a character, that character began
    // inside the head and is dropped whole. The step limit stops the walk in data that is not
    // UTF-8, where continuation bytes can run on.
    for (int k = 0; k < kMaxCutShift && headEnd > 0 && isContinuation(byteAt(headEnd)); ++k) {
        --headEnd;
    }
    std::uint64_t tailStart = size - half;
    // A cap of 1 makes half 0 and tailStart equal to size; the bound then keeps byteAt from being
    // asked beyond the last byte.
    for (int k = 0; k < kMaxCutShift && tailStart < size && isContinuation(byteAt(tailStart));
         ++k) {
        ++tailStart;
    }
    return {headEnd, tailStart};
}

// Puts the marker on a line of its own, adding a newline first unless the head is empty or ends in
// one. Nothing but the last byte of `head` matters, so a caller may pass that byte alone.
std::string OmittedMarker(std::uint64_t omitted, std::string_view head) {
    std::string marker;
    if (!head.empty() && !head.ends_with('\n')) {
        marker += '\n';
    }
    marker += base::Sprintf("[\u2026 %d bytes omitted \u2026]\n", omitted);
    return marker;
}

CappedOutput::CappedOutput(std::uint64_t limit) : cap(limit) {}

// Keeps the start in `head` and the latest bytes in `tail`, while `size` counts everything that
// came in. A piece may be split between the two; with a cap, `tail` gets nothing until `head` is
// full.
void CappedOutput::Append(std::string_view piece) {
    size += piece.size();
    if (cap == 0) {
        head.append(piece);
        return;
    }
    // One byte past half a cap decides the head's cut; a few more do no harm.
    const std::uint64_t headKeep = cap / 2 + kMaxCutShift + 1;
    if (head.size() < headKeep) {
        const auto take = std::min<std::uint64_t>(headKeep - head.size(), piece.size());
        head.append(piece.substr(0, take));
        piece.remove_prefix(take);
    }
    tail.append(piece);
    // The tail may grow to twice what is needed before it is cut back, so bytes are not shifted on
    // every call. With a cap of 20 the head takes 14 bytes, and a tail of 21 is trimmed to 10.
    const std::uint64_t tailKeep = std::max<std::uint64_t>(cap / 2, 1);
    if (tail.size() > 2 * tailKeep) {
        tail.erase(0, tail.size() - tailKeep);
    }
}

std::string CappedOutput::Text() const {
    // Trimming takes bytes off the front, so the tail ends where the output ends and this is the
    // offset of its first byte. Bytes between head and tail are gone, but CutOutput goes back no
    // further than half a cap from the end, which is still held.
    const std::uint64_t tailOffset = size - tail.size();
    const auto byteAt = [&](std::uint64_t offset) -> unsigned char {
        if (offset < head.size()) {
            return static_cast<unsigned char>(head[offset]);
        }
        return static_cast<unsigned char>(tail[offset - tailOffset]);
    };
    const OutputCut cut = CutOutput(size, cap, byteAt);
    if (!cut.Cut()) {
        return head + tail;
    }
    std::string text = head.substr(0, cut.headEnd);
    text += OmittedMarker(cut.Omitted(), text);
    // Just over the cap, the tail starts inside what the head holds; the
    // tail buffer then holds everything after the head, untrimmed.
    if (cut.tailStart < head.size()) {
        // With a cap of 20 and 22 plain bytes, `head` has 14 and `tail` 8. The kept tail starts at
        // 12, so two bytes come from `head` and then all eight of `tail`; two bytes are omitted.
        text.append(head, cut.tailStart);
        text += tail;
    } else {
        text.append(tail, cut.tailStart - tailOffset);
    }
    return text;
}

// Escapes a long string piece by piece into one JSON string body; the caller writes the quotes
// around it. On return everything given so far is in `out`, less the few bytes held in `pending`.
void QuotedStream::Feed(std::string_view piece, std::string& out) {
    pending.append(piece);
    // Hold back a last character that is not complete yet: escaped alone, its
    // bytes would each become U+FFFD.
    std::size_t complete = pending.size();
    // Walks back to the lead byte of the last character. After "a", E2, 80 it meets E2 at two
    // bytes back, which needs three, so just "a" is passed on. A complete four-byte character
    // shows three continuation bytes and ends the loop with nothing held back.
    for (std::size_t back = 1; back <= 3 && back <= pending.size(); ++back) {
        const auto c = static_cast<unsigned char>(pending[pending.size() - back]);
        if (c < 0x80) {
            break;
        }
        if (c >= 0xC0) {
            const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (back < need) {
                complete = pending.size() - back;
            }
            break;
        }
    }
    if (complete == 0) {
        return;
    }
    const std::size_t at = out.size();
    base::json::AppendQuoted(out, std::string_view(pending).substr(0, complete));
    // AppendQuoted encloses its text in quotes; both are taken off again so that successive pieces
    // join without a seam.
    out.pop_back();
    out.erase(at, 1);
    pending.erase(0, complete);
}

// Belongs after the last Feed and before the closing quote. What is still pending can no longer be
// completed and is encoded as it stands; without this call those bytes would be missing from the
// string.
void QuotedStream::Finish(std::string& out) {
    if (pending.empty()) {
        return;
    }
    const std::size_t at = out.size();
    base::json::AppendQuoted(out, pending);
    out.pop_back();
    out.erase(at, 1);
    pending.clear();
}

namespace {

// Appends the output file's bytes [begin, end) to the entry: escaped into
// `text`, which goes to `logFd` whenever it grows past kFlushBytes.
base::Status copyEscaped(int outputFd,
                         std::uint64_t begin,
                         std::uint64_t end,
                         QuotedStream& quoted,
                         std::string& text,
                         int logFd) {
    // What has not reached kFlushBytes stays in `text` on return, for the caller to write along
    // with what follows. `quoted` likewise keeps a character split at `end` or between two pieces.
    std::array<char, kCopyChunk> buf{};
    while (begin < end) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - begin));
        auto got = readAt(outputFd, buf.data(), want, begin);
        if (!got) {
            return base::Errorf("read output: %w", got.error());
        }
        if (*got == 0) {
            break; // the file shrank meanwhile; the entry keeps what was there
        }
        begin += *got;
        quoted.Feed(std::string_view(buf.data(), *got), text);
        if (text.size() >= kFlushBytes) {
            DORVANE_TRY(base::WriteAll(logFd, text));
            text.clear();
        }
    }
    return {};
}

} // namespace

// Uses the entry's own timestamp, so a late entry still goes to its day's file, such as
// 2024-01-31.log.
std::string TaskLogFileName(const base::Time& timestamp) {
    return base::FormatTime(timestamp, "%Y-%m-%d") + ".log";
}

// Gives two lines, for example "[2024-01-31 13:05:09.123] INFO started" and then {"step":1}.
// Without fields the second line is empty. Compact style matters: the readers know the fields by
// the first and last brace of a single line.
base::Result<std::string> FormatTaskLogEntry(const models::LogEntry& entry) {
    std::string text;
    text.reserve(entry.Message.size() + entry.Level.size() + 32);
    text += '[';
    text += base::FormatTime(entry.Timestamp, "%Y-%m-%d %H:%M:%S.%L");
    text += "] ";
    text += entry.Level;
    text += ' ';
    text += entry.Message;
    text += '\n';
    if (entry.Fields.is_object() && !entry.Fields.empty()) {
        base::json::Writer w(base::json::Style::Compact);
        w.Value(entry.Fields);
        if (!w.ok()) {
            return detail::UnsupportedValue(entry.Fields);
        }
        text += w.str();
    }
    text += '\n';
    return text;
}

// A header line opens an entry and ends the one before; the lines after it are its continuation or
// its fields. Lines ahead of the first header are skipped, as is an entry whose header does not
// parse. The call of finish after the loop closes the last entry.
std::vector<models::LogEntry>
ParseTaskLogText(std::string_view content, const models::LogFilter& filter, std::string_view path) {
    std::vector<models::LogEntry> entries;
    // The open entry: its header text, continuation lines joined with single
    // spaces, and its fields text (a view into `content`).
    bool open = false;
    std::string header;
    std::string_view fields;
    const auto finish = [&] {
        if (!open) {
            return;
        }
        open = false;
        auto entry = parseLogLine(path, header, fields);
        if (entry && filterLog(*entry, filter)) {
            entries.push_back(std::move(*entry));
        }
    };

    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        if (end == std::string_view::npos) {
            end = content.size();
        }
        const std::string_view line = base::TrimSpace(content.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty()) {
            continue;
        }
        if (line.front() == '[') {
            if (isHeader(line)) {
                finish();
                open = true;
                header.assign(line);
                fields = {};
            }
            // A bracketed line that cannot be a header is dropped.
            continue;
        }
        if (!open) {
            continue;
        }
        // A second such line replaces the first. The braces alone decide: text that is no JSON
        // object still counts as the fields line and leaves the fields empty.
        if (line.front() == '{' && line.back() == '}') {
            fields = line;
        } else {
            header += ' ';
            header += line;
        }
    }
    finish();
    return entries;
}

base::Status FileStorage::SaveTaskLog(const std::string& taskID, const models::LogEntry& entry) {
    // The ID becomes part of a path below, so it is checked before anything touches the disk. The
    // lock then covers the directories as well as the append, so that ClearTaskLogs cannot remove
    // them in between.
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::unique_lock lock(mu);
    const fs::path dir = layout.TaskDir(taskID);
    if (auto made = base::MakeDirs(dir, kDirPerm); !made) {
        log::Error("Failed to create task directory",
                   {{"task_id", taskID}, {"task_dir", dir.string()}, {"error", made.error()}});
        return base::Errorf("failed to create task directory: %w", made.error());
    }
    const fs::path logsDir = layout.TaskLogsDir(taskID);
    if (auto made = base::MakeDirs(logsDir, kDirPerm); !made) {
        log::Error(
            "Failed to create task log directory",
            {{"task_id", taskID}, {"task_log_dir", logsDir.string()}, {"error", made.error()}});
        return base::Errorf("failed to create task log directory: %w", made.error());
    }
    auto text = FormatTaskLogEntry(entry);
    if (!text) {
        log::Error("Failed to marshal log fields", {{"task_id", taskID}, {"error", text.error()}});
        return base::Errorf("failed to marshal log fields: %w", text.error());
    }
    // One write on a file opened for appending: readers in this process never
    // see half an entry, and concurrent appends do not interleave.
    const fs::path path = logsDir / TaskLogFileName(entry.Timestamp);
    auto appended = base::AppendFile(path, *text, kLogFilePerm);
    if (!appended) {
        const auto* stage = appended.error().As<base::AppendStage>();
        if (stage != nullptr && stage->step == base::AppendStage::Open) {
            log::Error("Failed to open log file",
                       {{"task_id", taskID},
                        {"log_file_path", path.string()},
                        {"error", appended.error()}});
            return base::Errorf("failed to open log file: %w", appended.error());
        }
        log::Error(
            "Failed to write log entry",
            {{"task_id", taskID}, {"log_file_path", path.string()}, {"error", appended.error()}});
        return base::Errorf("failed to write log entry: %w", appended.error());
    }
    // Counted after the append has succeeded. Relaxed order is enough for a sum that is not used
    // to publish other data.
    logBytes.fetch_add(text->size(), std::memory_order_relaxed);
    return {};
}

// Makes the directory and hands back the path; the file itself is left to whoever produces the
// output. SaveTaskLogOutput takes a missing file for empty output.
base::Result<fs::path> FileStorage::PrepareTaskStepOutput(const std::string& taskID,
                                                          std::size_t index) {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::unique_lock lock(mu);
    const fs::path dir = layout.TaskOutputDir(taskID);
    if (auto made = base::MakeDirs(dir, kDirPerm); !made) {
        log::Error("Failed to create task output directory",
                   {{"task_id", taskID}, {"output_dir", dir.string()}, {"error", made.error()}});
        return base::Errorf("failed to create task output directory: %w", made.error());
    }
    return layout.TaskStepOutput(taskID, index);
}

// Copies a file into the entry's "output" field: the entry is formatted around a placeholder, the
// text is split there, and the file is escaped between the halves. An "output" field already in
// the entry is replaced.
base::Status FileStorage::SaveTaskLogOutput(const std::string& taskID,
                                            const models::LogEntry& entry,
                                            const fs::path& outputPath) {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    // The entry as SaveTaskLog would write it, with a placeholder where the
    // output goes. Its quoted form is unique in the text: inside any other
    // string value a quote is escaped, and the placeholder's control
    // characters are escaped everywhere.
    models::LogEntry shape = entry;
    if (!shape.Fields.is_object()) {
        shape.Fields = base::Value::object();
    }
    shape.Fields[std::string(kOutputKey)] = std::string(kOutputPlaceholder);
    auto text = FormatTaskLogEntry(shape);
    if (!text) {
        log::Error("Failed to marshal log fields", {{"task_id", taskID}, {"error", text.error()}});
        return base::Errorf("failed to marshal log fields: %w", text.error());
    }
    // The needle is the key, a colon and the quoted placeholder with nothing between, which
    // matches the compact style FormatTaskLogEntry writes. With a space after the colon it would
    // not be found.
    std::string quotedKey;
    base::json::AppendQuoted(quotedKey, kOutputKey);
    std::string needle = quotedKey + ':';
    base::json::AppendQuoted(needle, kOutputPlaceholder);
    const std::size_t at = text->find(needle);
    if (at == std::string::npos) {
        return base::Error("failed to marshal log fields: output placeholder not found");
    }
    // The quoted key has 8 characters; with the colon and the opening quote, `before` ends 10 past
    // `at`. `after` starts on the needle's last character, so the escaped output fits exactly
    // between them.
    std::string before = text->substr(0, at + quotedKey.size() + 2); // through the opening quote
    const std::string after = text->substr(at + needle.size() - 1);  // from the closing quote

    // A missing file is a run that printed nothing.
    base::UniqueFd outputFd(::open(outputPath.c_str(), O_RDONLY | O_CLOEXEC));
    std::uint64_t size = 0;
    if (outputFd.get() >= 0) {
        struct stat st {};
        // The size is taken once and bounds the copying, so output added later stays out of the
        // entry. If it cannot be had, the entry is written with empty output rather than lost.
        if (::fstat(outputFd.get(), &st) == 0) {
            size = static_cast<std::uint64_t>(st.st_size);
        }
    } else if (errno != ENOENT) {
        log::Warn("Failed to open playbook output",
                  {{"task_id", taskID},
                   {"output_path", outputPath.string()},
                   {"error", base::ErrnoText(errno)}});
    }
    // A failed read yields 0, which is no continuation byte, so the cut stays where it was.
    const auto byteAt = [&](std::uint64_t offset) -> unsigned char {
        char c = 0;
        std::ignore = readAt(outputFd.get(), &c, 1, offset);
        return static_cast<unsigned char>(c);
    };
    const OutputCut cut = CutOutput(size, maxLogOutput, byteAt);

    // Formatting, opening the output and finding the cut are done by now, so others do not wait on
    // them.
    std::unique_lock lock(mu);
    const fs::path logsDir = layout.TaskLogsDir(taskID);
    if (auto made = base::MakeDirs(logsDir, kDirPerm); !made) {
        log::Error(
            "Failed to create task log directory",
            {{"task_id", taskID}, {"task_log_dir", logsDir.string()}, {"error", made.error()}});
        return base::Errorf("failed to create task log directory: %w", made.error());
    }
    const fs::path path = logsDir / TaskLogFileName(entry.Timestamp);
    base::UniqueFd logFd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFilePerm));
    if (logFd.get() < 0) {
        auto err = base::PathError("open", path, errno);
        log::Error("Failed to open log file",
                   {{"task_id", taskID}, {"log_file_path", path.string()}, {"error", err}});
        return base::Errorf("failed to open log file: %w", err);
    }
    // The file's growth is what the entry wrote, the other writers waiting on
    // the lock; a failed write counts the part that reached the file.
    struct stat start {};
    const bool sized = ::fstat(logFd.get(), &start) == 0;
    const auto countWritten = [&] {
        struct stat end {};
        if (sized && ::fstat(logFd.get(), &end) == 0 && end.st_size > start.st_size) {
            logBytes.fetch_add(static_cast<std::uint64_t>(end.st_size - start.st_size),
                               std::memory_order_relaxed);
        }
    };
    // Several writes under the storage's write lock: readers in this process
    // still never see half an entry, and the entry costs memory only for its
    // copy buffer, whatever the output's size.
    auto written = [&]() -> base::Status {
        // One stream for head, marker and tail joins them into a single string. An error leaves
        // this lambda and not the method, so that countWritten below still runs.
        QuotedStream quoted;
        if (outputFd.get() >= 0) {
            DORVANE_TRY(copyEscaped(outputFd.get(), 0, cut.headEnd, quoted, before, logFd.get()));
            if (cut.Cut()) {
                // The head may have been flushed from `before` already, so its last byte is read
                // from the output file again; it is all OmittedMarker needs to decide on a
                // newline.
                std::string lastByte;
                if (cut.headEnd > 0) {
                    lastByte.push_back(static_cast<char>(byteAt(cut.headEnd - 1)));
                }
                quoted.Feed(OmittedMarker(cut.Omitted(), lastByte), before);
                DORVANE_TRY(
                    copyEscaped(outputFd.get(), cut.tailStart, size, quoted, before, logFd.get()));
            }
        }
        // Must come before `after` is added, since that begins with the closing quote.
        quoted.Finish(before);
        before += after;
        return base::WriteAll(logFd.get(), before);
    }();
    countWritten();
    if (!written) {
        log::Error(
            "Failed to write log entry",
            {{"task_id", taskID}, {"log_file_path", path.string()}, {"error", written.error()}});
        return base::Errorf("failed to write log entry: %w", written.error());
    }
    return {};
}

// Filters while parsing each file and pages over the joined result, so Limit and Offset count
// entries that passed the filter, across days. A task without a log directory has no entries,
// which is not an error.
base::Result<std::vector<models::LogEntry>>
FileStorage::GetTaskLogs(const std::string& taskID, const models::LogFilter& filter) const {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::shared_lock lock(mu);
    const fs::path logsDir = layout.TaskLogsDir(taskID);
    auto files = base::ListDir(logsDir);
    if (!files) {
        if (files.error().Is<base::NotFound>()) {
            return std::vector<models::LogEntry>();
        }
        log::Error(
            "Failed to read task log directory",
            {{"task_id", taskID}, {"task_log_dir", logsDir.string()}, {"error", files.error()}});
        return base::Errorf("failed to read task log directory: %w", files.error());
    }
    // File names are dates, so name order is date order.
    std::vector<models::LogEntry> entries;
    for (const auto& file : *files) {
        if (file.isDir || !file.name.ends_with(".log")) {
            continue;
        }
        auto fileEntries = readLogFile(logsDir / file.name, filter);
        if (!fileEntries) {
            continue; // logged by readLogFile
        }
        if (entries.empty()) {
            entries = std::move(*fileEntries);
        } else {
            std::move(fileEntries->begin(), fileEntries->end(), std::back_inserter(entries));
        }
    }
    detail::ApplyPaging(entries, filter.Limit, filter.Offset);
    return entries;
}

base::Result<std::vector<models::LogEntry>>
FileStorage::readLogFile(const fs::path& path, const models::LogFilter& filter) const {
    auto content = base::ReadFile(path);
    if (!content) {
        log::Error("Failed to read log file",
                   {{"file_path", path.string()}, {"error", content.error()}});
        return base::Errorf("failed to read log file: %w", content.error());
    }
    return ParseTaskLogText(*content, filter, path.string());
}

namespace {

// Lines up to this size are read into memory and handled as
// ParseTaskLogText does; a longer fields line (a playbook's output) is
// copied from the file piece by piece.
constexpr std::size_t kInlineLine = 1024 * 1024;
// Strings of a long fields line longer than this are copied from the file;
// what remains of the line (its skeleton) is parsed in memory.
constexpr std::size_t kLongString = 4096;

bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// What the log's answer is written to: a buffer that goes to `fd` whenever it
// grows past kFlushBytes.
struct AnswerOut {
    int fd;
    std::string text;

    // Called after an addition, it writes nothing until enough has gathered; the final call passes
    // true for the rest. The descriptor belongs to the caller and is not closed here.
    base::Status Flush(bool always = false) {
        if (always || text.size() >= kFlushBytes) {
            DORVANE_TRY(base::WriteAll(fd, text));
            text.clear();
        }
        return {};
    }
};

// One line of a log file. A short line is in `text` (trimmed); of a long one
// `text` holds the first kInlineLine bytes as read and [begin, end) is its
// trimmed extent in the file.
struct Line {
    std::string text;
    bool isLong = false;
    // Set for long lines only; after a short line they still hold what an earlier long one left,
    // so isLong has to be asked first.
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    unsigned char first = 0; // first and last non-blank bytes; 0 for a blank line
    unsigned char last = 0;
};

// Reads the file once from the front and reports lines by content or by file offsets. It tracks
// its place in bufOffset and pos, so other positioned reads on the same descriptor between two
// calls do not disturb it.
class LineScanner {
public:
    explicit LineScanner(int descriptor) : fd(descriptor) {}

    // False at end of file (or on a read error, which ends the file too).
    bool Next(Line& line) {
        line.text.clear();
        line.isLong = false;
        line.first = 0;
        line.last = 0;
        bool any = false;
        std::uint64_t firstAt = 0;
        std::uint64_t lastAt = 0;
        for (;;) {
            if (pos == len) {
                if (eof) {
                    break;
                }
                // Moves past the buffer just used up, so that buf[i] is found at bufOffset + i in
                // the file. On the first call `len` is 0 and the offset stays 0.
                bufOffset += len;
                pos = 0;
                auto got = readAt(fd, buf.data(), buf.size(), bufOffset);
                len = got ? *got : 0;
                if (len == 0) {
                    eof = true;
                    break;
                }
            }
            // Set for an empty line too, so Next returns true for it with `first` at 0; false is
            // left for the end of the file.
            any = true;
            const char* start = buf.data() + pos;
            const auto* newline = static_cast<const char*>(std::memchr(start, '\n', len - pos));
            const std::size_t segment =
                newline != nullptr ? static_cast<std::size_t>(newline - start) : len - pos;
            const std::uint64_t segmentAt = bufOffset + pos;
            // `first` is kept once found, while `last` is overwritten by each buffer that has a
            // non-blank byte; a line over several buffers thus ends with its outer two.
            for (std::size_t i = 0; line.first == 0 && i < segment; ++i) {
                if (!isBlank(static_cast<unsigned char>(start[i]))) {
                    line.first = static_cast<unsigned char>(start[i]);
                    firstAt = segmentAt + i;
                }
            }
            for (std::size_t i = segment; i > 0; --i) {
                if (!isBlank(static_cast<unsigned char>(start[i - 1]))) {
                    line.last = static_cast<unsigned char>(start[i - 1]);
                    lastAt = segmentAt + i - 1;
                    break;
                }
            }
            if (!line.isLong) {
                line.text.append(start, segment);
                // From here on the text is no longer collected, so it exceeds the limit by at most
                // one buffer, whatever the line's length.
                if (line.text.size() > kInlineLine) {
                    line.isLong = true;
                }
            }
            pos += segment;
            if (newline != nullptr) {
                ++pos;
                break;
            }
        }
        if (line.isLong) {
            line.begin = firstAt;
            line.end = line.first != 0 ? lastAt + 1 : firstAt;
        } else {
            line.text = std::string(base::TrimSpace(line.text));
            line.first = line.text.empty() ? 0 : static_cast<unsigned char>(line.text.front());
            line.last = line.text.empty() ? 0 : static_cast<unsigned char>(line.text.back());
        }
        return any;
    }

private:
    int fd;
    std::array<char, kCopyChunk> buf{};
    std::size_t pos = 0;
    std::size_t len = 0;
    std::uint64_t bufOffset = 0;
    bool eof = false;
};

// Decodes the body of a JSON string given in pieces, with the rules of the
// JSON parser (escapes, paired surrogates, well-formed UTF-8, no raw control
// characters). Feed and Finish return false once the text cannot be one.
class StringDecoder {
public:
    bool Feed(std::string_view in, std::string& out) {
        for (const char ch : in) {
            const auto c = static_cast<unsigned char>(ch);
            if (hexLeft > 0) {
                const int digit = hexDigit(c);
                if (digit < 0) {
                    return false;
                }
                hexValue = hexValue * 16 + static_cast<unsigned>(digit);
                if (--hexLeft == 0 && !codePoint(hexValue, out)) {
                    return false;
                }
                continue;
            }
            if (escape) {
                escape = false;
                if (high != 0 && c != 'u') {
                    return false;
                }
                switch (c) {
                case '"':
                case '\\':
                case '/':
                    out += static_cast<char>(c);
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u':
                    hexLeft = 4;
                    hexValue = 0;
                    break;
                default:
                    return false;
                }
                continue;
            }
            if (high != 0 && c != '\\') {
                return false;
            }
            if (utf8Need > 0) {
                // `lo` and `hi` are narrower than 80 to BF for the second byte of some characters
                // and return to the full range for the bytes after it.
                if (c < lo || c > hi) {
                    return false;
                }
                lo = 0x80;
                hi = 0xBF;
                --utf8Need;
                out += static_cast<char>(c);
                continue;
            }
            if (c == '\\') {
                escape = true;
                continue;
            }
            if (c < 0x20 || c == '"') {
                return false;
            }
            if (c >= 0x80 && !startSequence(c)) {
                return false;
            }
            out += static_cast<char>(c);
        }
        return true;
    }

    // False if the string stops inside an escape, a surrogate pair or a character, which Feed
    // alone cannot know.
    bool Finish() const { return !escape && hexLeft == 0 && high == 0 && utf8Need == 0; }

private:
    static int hexDigit(unsigned char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }

    // Sets how many bytes must follow and the range of the first of them. E0 from A0 and F0 from
    // 90 shut out characters that have a shorter form, ED up to 9F the surrogates, and F4 up to 8F
    // values above 10FFFF. C0, C1 and F5 upwards fail outright.
    bool startSequence(unsigned char c) {
        lo = 0x80;
        hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            utf8Need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            utf8Need = 2;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            utf8Need = 3;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        return true;
    }

    // Writes nothing for a high surrogate and keeps it for the next call. D83D followed by DE00
    // gives, in hexadecimal, 10000 + F400 + 200 = 1F600. A low surrogate on its own fails.
    bool codePoint(unsigned value, std::string& out) {
        if (high != 0) {
            if (value < 0xDC00 || value > 0xDFFF) {
                return false;
            }
            value = 0x10000 + ((high - 0xD800) << 10) + (value - 0xDC00);
            high = 0;
        } else if (value >= 0xD800 && value <= 0xDBFF) {
            high = value;
            return true;
        } else if (value >= 0xDC00 && value <= 0xDFFF) {
            return false;
        }
        if (value < 0x80) {
            out += static_cast<char>(value);
        } else if (value < 0x800) {
            out += static_cast<char>(0xC0 | (value >> 6));
            out += static_cast<char>(0x80 | (value & 0x3F));
        } else if (value < 0x10000) {
            out += static_cast<char>(0xE0 | (value >> 12));
            out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (value & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (value >> 18));
            out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (value & 0x3F));
        }
        return true;
    }

    bool escape = false;
    int hexLeft = 0;
    unsigned hexValue = 0;
    unsigned high = 0; // a high surrogate waiting for its low half
    int utf8Need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
};

// Reads [begin, end) of the file in pieces of at most kCopyChunk bytes.
template <class Fn>
base::Status forEachPiece(int fd, std::uint64_t begin, std::uint64_t end, Fn&& fn) {
    // `fn` returns false to stop early, which comes back as an error like a failed read, so a
    // caller that stops on purpose has to remember it. An early end of file is an error here,
    // unlike in copyEscaped, because the range was measured on this file.
    std::array<char, kCopyChunk> buf{};
    while (begin < end) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - begin));
        auto got = readAt(fd, buf.data(), want, begin);
        if (!got) {
            return got.error();
        }
        if (*got == 0) {
            return base::Error("unexpected end of file");
        }
        begin += *got;
        if (!fn(std::string_view(buf.data(), *got))) {
            return base::Error("stopped");
        }
    }
    return {};
}

base::Result<std::string> readRange(int fd, std::uint64_t begin, std::uint64_t end) {
    std::string text;
    DORVANE_TRY(forEachPiece(fd, begin, end, [&](std::string_view piece) {
        text.append(piece);
        return true;
    }));
    return text;
}

// A long fields line with its long string values taken out: `skeleton` has
// each of them replaced by a placeholder string naming its index in `blobs`
// (the file extents of their bodies, quotes excluded).
struct Skeleton {
    std::string text;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blobs;
    bool valid = true;   // every long string decodes
    bool tooBig = false; // the skeleton itself would be large: parse the line whole
};

// A placeholder's text: control characters around a per-answer nonce and the
// blob's index, so that no text of the entry can pass for one.
std::string placeholderBody(std::string_view nonce, std::size_t index) {
    // Nonce n42 and index 3 give n42-3 between the control characters. The closing one ends the
    // number, so index 1 cannot match the start of 12.
    std::string text = "\001";
    text += nonce;
    text += '-';
    text += std::to_string(index);
    text += '\001';
    return text;
}

base::Result<Skeleton>
buildSkeleton(int fd, std::uint64_t begin, std::uint64_t end, std::string_view nonce) {
    // A single pass that follows strings and nesting and does not check the grammar; the JSON
    // parser does that later on the skeleton. Keys stay in the text however long, since sorting
    // needs their real names.
    Skeleton out;
    std::vector<bool> inObject; // the open containers, innermost last
    bool expectKey = false;
    bool inString = false;
    bool isKey = false;
    bool escaped = false;
    std::string shortString; // the string being read while it is short
    bool blob = false;
    std::uint64_t blobBegin = 0;
    StringDecoder decoder;
    std::string scratch;
    // The file offset of piece[i]. It advances together with i and runs on over the pieces, so
    // blob extents do not depend on where a piece ends.
    std::uint64_t at = begin;
    auto status = forEachPiece(fd, begin, end, [&](std::string_view piece) {
        std::size_t i = 0;
        while (i < piece.size()) {
            const char c = piece[i];
            if (!inString) {
                switch (c) {
                case '"':
                    inString = true;
                    // True after an opening brace or after a comma directly inside an object; a
                    // string in another place is a value and may be taken out.
                    isKey = expectKey;
                    escaped = false;
                    blob = false;
                    shortString.assign(1, '"');
                    break;
                case '{':
                    inObject.push_back(true);
                    expectKey = true;
                    break;
                case '[':
                    inObject.push_back(false);
                    expectKey = false;
                    break;
                case '}':
                case ']':
                    if (!inObject.empty()) {
                        inObject.pop_back();
                    }
                    expectKey = false;
                    break;
                case ',':
                    expectKey = !inObject.empty() && inObject.back();
                    break;
                case ':':
                    expectKey = false;
                    break;
                default:
                    break;
                }
                // The opening quote waits in shortString, because a placeholder brings quotes of
                // its own.
                if (!inString) {
                    out.text += c;
                }
                ++i;
                ++at;
                continue;
            }
            // Inside a string: find its closing quote in this piece.
            std::size_t j = i;
            // A backslash escapes the next byte unless it is itself escaped: after one backslash a
            // quote belongs to the string, after two it closes it. `escaped` outlives the piece,
            // for a backslash at its very end.
            while (j < piece.size() && (escaped || piece[j] != '"')) {
                escaped = !escaped && piece[j] == '\\';
                ++j;
            }
            const std::string_view body = piece.substr(i, j - i);
            if (blob) {
                // The decoded text is thrown away; this pass just finds out whether the string is
                // valid. writeLongEntry decodes it again when it has somewhere to send it.
                scratch.clear();
                out.valid = out.valid && decoder.Feed(body, scratch);
            } else {
                shortString.append(body);
                if (!isKey && shortString.size() > kLongString) {
                    blob = true;
                    // `at` is where this piece's share of the body starts, and the difference is
                    // what came earlier, quote included. With the quote at 999 and 200 bytes in
                    // the piece before, that is 1200 - 201 + 1 = 1000, the first byte of the body.
                    blobBegin = at - (shortString.size() - body.size()) + 1;
                    decoder = StringDecoder();
                    scratch.clear();
                    out.valid =
                        out.valid && decoder.Feed(std::string_view(shortString).substr(1), scratch);
                    shortString.clear();
                }
            }
            at += j - i;
            i = j;
            if (i < piece.size()) { // the closing quote
                if (blob) {
                    out.valid = out.valid && decoder.Finish();
                    // The placeholder takes the index the extent is about to get, so it has to be
                    // written before blobs grows.
                    base::json::AppendQuoted(out.text, placeholderBody(nonce, out.blobs.size()));
                    out.blobs.emplace_back(blobBegin, at);
                } else {
                    out.text += shortString;
                    out.text += '"';
                }
                inString = false;
                ++i;
                ++at;
            }
            // Much short text or one very long key gets here. The flag later tells this stop apart
            // from a read error.
            if (out.text.size() > kInlineLine || shortString.size() > kInlineLine) {
                out.tooBig = true;
                return false;
            }
        }
        return true;
    });
    if (!status && !out.tooBig) {
        return status.error();
    }
    if (inString) {
        // A line cut short: the text does not parse, as the whole line would not.
        out.text += shortString;
    }
    return out;
}

// Writes the JSON of `entry` whose fields are the long line [begin, end) of
// `fd`. The result is byte for byte what WriteJSON gives for the entry with
// its fields parsed, without the line or its long strings in memory.
base::Status writeLongEntry(
    models::LogEntry& entry, int fd, std::uint64_t begin, std::uint64_t end, AnswerOut& out) {
    const std::string nonce = "n" + std::to_string(std::random_device{}());
    auto skeleton = buildSkeleton(fd, begin, end, nonce);
    if (!skeleton) {
        return skeleton.error();
    }
    std::optional<base::Value> fields;
    // The skeleton stopped half-way and its extents are incomplete, so the line is read whole and
    // the blobs are dropped; the entry then goes out like an ordinary one.
    if (skeleton->tooBig) {
        auto whole = readRange(fd, begin, end);
        if (!whole) {
            return whole.error();
        }
        if (auto decoded = base::json::Parse(*whole); decoded && decoded->is_object()) {
            entry.Fields = std::move(*decoded);
        }
        skeleton->blobs.clear();
    } else if (skeleton->valid) {
        // With a string that does not decode this is passed over and Fields stays the empty object
        // parseLogLine made, the same as for a short line that fails to parse.
        if (auto decoded = base::json::Parse(skeleton->text); decoded && decoded->is_object()) {
            entry.Fields = std::move(*decoded);
        }
    }
    base::json::Writer w;
    models::WriteJSON(w, entry);
    const std::string text = w.take();
    if (skeleton->blobs.empty() || entry.Fields.empty()) {
        out.text += text;
        return out.Flush();
    }
    // The encoded placeholders, in the order the writer put their values
    // (keys sorted), each followed by its index.
    std::string prefix;
    // Quoted by the same function as the placeholders, so the control character appears in its
    // escaped form. Cutting after the dash leaves the part common to all indexes.
    base::json::AppendQuoted(prefix, placeholderBody(nonce, 0));
    prefix.resize(prefix.find(nonce) + nonce.size() + 1); // through the '-'
    // Marks how much of `text` has been passed on. A placeholder needs its index because sorting
    // changes the order: with "z" before "a" in the file, blob 1 is met before blob 0.
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(prefix, from);
        if (at == std::string::npos) {
            break;
        }
        std::size_t digitsEnd = at + prefix.size();
        std::size_t index = 0;
        while (digitsEnd < text.size() && text[digitsEnd] >= '0' && text[digitsEnd] <= '9') {
            index = index * 10 + static_cast<std::size_t>(text[digitsEnd] - '0');
            ++digitsEnd;
        }
        std::string quoted;
        base::json::AppendQuoted(quoted, placeholderBody(nonce, index));
        // A match of the prefix that is not a whole placeholder with a known index is ordinary
        // text; it is copied and the search goes on behind its digits.
        if (index >= skeleton->blobs.size() || text.compare(at, quoted.size(), quoted) != 0) {
            out.text.append(text, from, digitsEnd - from);
            from = digitsEnd;
            continue;
        }
        out.text.append(text, from, at - from);
        out.text += '"';
        StringDecoder decoder;
        QuotedStream requoted;
        std::string decoded;
        const auto [blobBegin, blobEnd] = skeleton->blobs[index];
        base::Status flushed;
        DORVANE_TRY(forEachPiece(fd, blobBegin, blobEnd, [&](std::string_view piece) {
            decoded.clear();
            decoder.Feed(piece, decoded);
            requoted.Feed(decoded, out.text);
            flushed = out.Flush();
            return static_cast<bool>(flushed);
        }));
        DORVANE_TRY(flushed);
        requoted.Finish(out.text);
        out.text += '"';
        from = at + quoted.size();
    }
    out.text.append(text, from);
    return out.Flush();
}

} // namespace

// No entries give "[]". The array is sent in parts, so when an entry cannot be encoded or a write
// fails, its beginning may already be on `fd`.
base::Status WriteLogEntriesJSON(const std::vector<models::LogEntry>& entries, int fd) {
    AnswerOut out{fd, "["};
    bool first = true;
    for (const auto& entry : entries) {
        if (!first) {
            out.text += ',';
        }
        first = false;
        base::json::Writer w;
        models::WriteJSON(w, entry);
        if (!w.ok()) {
            return detail::UnsupportedValue(entry.Fields);
        }
        out.text += w.str();
        DORVANE_TRY(out.Flush());
    }
    out.text += ']';
    return out.Flush(true);
}

// Relies on GetTaskLogs for filtering and paging and holds all resulting entries in memory.
// Returns how many were written.
base::Result<std::int64_t> Storage::WriteTaskLogsJSON(const std::string& taskID,
                                                      const models::LogFilter& filter,
                                                      int fd) const {
    auto entries = GetTaskLogs(taskID, filter);
    if (!entries) {
        return entries.error();
    }
    DORVANE_TRY(WriteLogEntriesJSON(*entries, fd));
    return static_cast<std::int64_t>(entries->size());
}

// Without a limit the entries go out one at a time instead of being gathered first. The shared
// lock stays until the last byte is written: extents of long lines are read after the scan, and
// the files must not change in between.
base::Result<std::int64_t> FileStorage::WriteTaskLogsJSON(const std::string& taskID,
                                                          const models::LogFilter& filter,
                                                          int fd) const {
    if (filter.Limit > 0) {
        // Paging needs the count first; pages are small.
        return Storage::WriteTaskLogsJSON(taskID, filter, fd);
    }
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::shared_lock lock(mu);
    const fs::path logsDir = layout.TaskLogsDir(taskID);
    AnswerOut out{fd, "["};
    std::int64_t count = 0;
    auto files = base::ListDir(logsDir);
    if (!files) {
        if (!files.error().Is<base::NotFound>()) {
            log::Error("Failed to read task log directory",
                       {{"task_id", taskID},
                        {"task_log_dir", logsDir.string()},
                        {"error", files.error()}});
            return base::Errorf("failed to read task log directory: %w", files.error());
        }
        // Goes on with an empty list, so that a task without logs is answered with "[]".
        files = std::vector<base::DirEntry>();
    }
    for (const auto& file : *files) {
        if (file.isDir || !file.name.ends_with(".log")) {
            continue;
        }
        const fs::path path = logsDir / file.name;
        // Stays open for the whole round, since finish and lineText go back to extents in it. A
        // file that cannot be opened is passed over, as in GetTaskLogs.
        base::UniqueFd logFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (logFile.get() < 0) {
            log::Error(
                "Failed to read log file",
                {{"file_path", path.string()}, {"error", base::PathError("open", path, errno)}});
            continue;
        }
        // The same state machine as ParseTaskLogText, over lines that may be
        // too long to hold.
        bool open = false;
        // This state starts anew with each file; an entry does not run on from one day's file into
        // the next. `count` lies outside, because the commas run through all files.
        std::string header;
        Line fieldsLine;
        bool haveFields = false;
        const auto finish = [&]() -> base::Status {
            if (!open) {
                return {};
            }
            open = false;
            // Short fields are parsed by parseLogLine. For a long line it gets none and leaves an
            // empty object, which writeLongEntry fills from the file.
            const std::string_view shortFields = haveFields && !fieldsLine.isLong
                                                     ? std::string_view(fieldsLine.text)
                                                     : std::string_view();
            auto entry = parseLogLine(path.string(), header, shortFields);
            if (!entry || !filterLog(*entry, filter)) {
                return {};
            }
            // Written after the filter, so an entry that is refused leaves no stray comma.
            if (count > 0) {
                out.text += ',';
            }
            ++count;
            if (haveFields && fieldsLine.isLong) {
                return writeLongEntry(*entry, logFile.get(), fieldsLine.begin, fieldsLine.end, out);
            }
            base::json::Writer w;
            models::WriteJSON(w, *entry);
            out.text += w.str();
            return out.Flush();
        };
        const auto lineText = [&](const Line& line) -> base::Result<std::string> {
            if (!line.isLong) {
                return line.text;
            }
            // A header or message line is needed whole in memory, however long; fields lines are
            // the ones that are streamed.
            return readRange(logFile.get(), line.begin, line.end);
        };
        LineScanner scanner(logFile.get());
        Line line;
        while (scanner.Next(line)) {
            if (line.first == 0) {
                continue;
            }
            if (line.first == '[') {
                const std::string_view head = base::TrimSpace(std::string_view(line.text).substr(
                    0, line.isLong ? kHeaderBracketLimit + 8 : std::string_view::npos));
                if (isHeader(head)) {
                    // Before the new header is stored, since finish still reads the old `header`
                    // and `fieldsLine`.
                    DORVANE_TRY(finish());
                    auto text = lineText(line);
                    if (!text) {
                        return text.error();
                    }
                    open = true;
                    header = std::move(*text);
                    haveFields = false;
                }
                continue;
            }
            if (!open) {
                continue;
            }
            if (line.first == '{' && line.last == '}') {
                // Swapping avoids a copy of up to 1 MiB and gives `line` the old buffer, which
                // Next clears and refills.
                std::swap(fieldsLine, line);
                haveFields = true;
            } else {
                auto text = lineText(line);
                if (!text) {
                    return text.error();
                }
                header += ' ';
                header += *text;
            }
        }
        // The last entry's long fields are still read from logFile, which closes at the end of
        // this round.
        DORVANE_TRY(finish());
    }
    out.text += ']';
    DORVANE_TRY(out.Flush(true));
    return count;
}

// Removes the directory with all its days; the next SaveTaskLog makes it again. The exclusive lock
// keeps this from happening while a reader holds offsets into the files.
base::Status FileStorage::ClearTaskLogs(const std::string& taskID) {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::unique_lock lock(mu);
    const fs::path logsDir = layout.TaskLogsDir(taskID);
    if (auto removed = base::RemoveAll(logsDir); !removed) {
        log::Error(
            "Failed to clear task logs",
            {{"task_id", taskID}, {"task_log_dir", logsDir.string()}, {"error", removed.error()}});
        return base::Errorf("failed to clear task logs: %w", removed.error());
    }
    return {};
}

} // namespace dorvane::storage
