/*
 * Turns a task log entry into terminal text and writes it to standard output. displayLogEntry
 * takes the level and colour settings from the client configuration and hands them to
 * formatLogEntry, which drops entries below that level and then joins the label, the time, the
 * message and the text from formatLogFields. The caller's MessageText choice passes through
 * unchanged, so message and field values are either both escaped or both raw.
 */
#include "cli/log_display.hpp"

#include "base/time.hpp"
#include "base/unicode.hpp"
#include "cli/client_config.hpp"

#include <unistd.h>

#include <array>
#include <iostream>

namespace dorvane::cli {

namespace {

// The rank of a level name, compared without regard to ASCII letter case.
std::optional<int> levelRank(std::string_view level) {
    // The index in this table is the rank, so the order of the names is what the level filter
    // rests on: "warn" gives 2.
    static constexpr std::array<std::string_view, 4> kLevels = {"DEBUG", "INFO", "WARN", "ERROR"};
    for (std::size_t i = 0; i < kLevels.size(); ++i) {
        if (base::EqualFold(level, kLevels[i])) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

// Colours go by the exact level name the server sent.
std::string_view levelColor(std::string_view level) {
    if (level == "INFO") {
        return "\x1b[32m";
    }
    if (level == "WARN") {
        return "\x1b[33m";
    }
    if (level == "DEBUG") {
        return "\x1b[36m";
    }
    if (level == "ERROR") {
        return "\x1b[31m";
    }
    return "\x1b[37m";
}

// The match is exact, so a field called "Level" is still printed among the fields.
bool shownOnTheLine(std::string_view key) {
    return key == "task_id" || key == "timestamp" || key == "level" || key == "message";
}

} // namespace

MessageText chooseMessageText(bool rawRequested) {
    return rawRequested && ::isatty(STDOUT_FILENO) == 1 ? MessageText::Raw : MessageText::Escaped;
}

std::string formatLogFields(const base::Value& fields, MessageText values) {
    std::string text;
    // A value that is not an object gives empty text, for which formatLogEntry adds no trailing
    // space.
    if (!fields.is_object()) {
        return text;
    }
    for (const auto& [key, value] : fields.items()) {
        if (shownOnTheLine(key)) {
            continue;
        }
        // The test looks at the text so far, not at the position, so skipped keys leave no leading
        // or doubled space.
        if (!text.empty()) {
            text += ' ';
        }
        text += base::EscapeControls(key, base::LineBreaks::Escape);
        text += '=';
        text += values == MessageText::Raw
                    ? base::ValueText(value)
                    : base::EscapeControls(base::ValueText(value), base::LineBreaks::Keep);
    }
    return text;
}

std::optional<std::string> formatLogEntry(const models::LogEntry& entry,
                                          std::string_view configuredLevel,
                                          bool color,
                                          MessageText message) {
    const auto wanted = levelRank(configuredLevel);
    const auto rank = levelRank(entry.Level);
    // Both ranks must be known before an entry is dropped. With "warn" configured (2), an "INFO"
    // entry (1) is dropped, "ERROR" (3) is shown, and "TRACE", which has no rank, is shown too.
    if (wanted && rank && *rank < *wanted) {
        return std::nullopt;
    }
    const std::string_view start = color ? levelColor(entry.Level) : "";
    const std::string_view reset = color ? "\x1b[0m" : "";
    std::string line;
    line += start;
    line += '[';
    line += base::EscapeControls(entry.Level, base::LineBreaks::Escape);
    line += ']';
    line += reset;
    line += ' ';
    // The clock of the entry's own offset: the server's local time, not ours.
    line += base::FormatTime(entry.Timestamp, "%H:%M:%S");
    line += ' ';
    line += message == MessageText::Raw
                ? entry.Message
                : base::EscapeControls(entry.Message, base::LineBreaks::Keep);
    if (const std::string fields = formatLogFields(entry.Fields, message); !fields.empty()) {
        line += ' ';
        line += fields;
    }
    line += '\n';
    return line;
}

void displayLogEntry(const models::LogEntry& entry, MessageText message) {
    const auto& output = GetClientConfig().Client.Output;
    if (auto line = formatLogEntry(entry, output.LogLevel, output.Color, message)) {
        std::cout << *line << std::flush;
    }
}

} // namespace dorvane::cli
