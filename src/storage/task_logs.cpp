#include "storage/task_logs.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "log/logger.hpp"
#include "storage/detail/common.hpp"
#include "storage/file_storage.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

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
    int values[std::size(kElements)] = {};
    std::string_view rest = text;
    for (std::size_t k = 0; k < std::size(kElements); ++k) {
        const Element& e = kElements[k];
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

bool isHeader(std::string_view line) {
    if (!line.starts_with('[')) {
        return false;
    }
    const std::size_t close = line.substr(0, kHeaderBracketLimit).find(']');
    return close != std::string_view::npos && close >= 1;
}

} // namespace

std::string TaskLogFileName(const base::Time& timestamp) {
    return base::FormatTime(timestamp, "%Y-%m-%d") + ".log";
}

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
    return {};
}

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
