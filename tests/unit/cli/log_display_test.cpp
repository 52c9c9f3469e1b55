/*
 * Checks how one log entry becomes a line of text: level filter first, then level tag, clock,
 * message and fields. The entry helper builds the input from plain strings, and the formatter
 * answers with an optional that is empty when the configured level hides the entry. Fields are
 * also tested on their own, because their number format and order are easier to see without the
 * rest of the line. The last tests cover the choice between escaped and raw message text.
 */
#include "base/time.hpp"
#include "cli/log_display.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace dorvane::cli {
namespace {

models::LogEntry
entry(std::string level, std::string time, std::string message, base::Value fields) {
    // The parse result is dereferenced without a check, so the time text must be valid RFC 3339.
    models::LogEntry e;
    e.Level = std::move(level);
    e.Timestamp = *base::ParseRFC3339(time);
    e.Message = std::move(message);
    e.Fields = std::move(fields);
    return e;
}

TEST(FormatLogEntry, ColoursTheLevelAndShowsTheEntrysOwnClock) {
    // The clock printed is the one written in the timestamp, 13:05:09 at +08:00, not 05:05:09 in
    // UTC, and the milliseconds are dropped. task_id is left out of the fields, and the number 2.0
    // prints as 2.
    const auto started = entry(
        "INFO", "2024-01-31T13:05:09.123+08:00", "started", {{"task_id", "t1"}, {"step", 2.0}});
    EXPECT_EQ(formatLogEntry(started, "info", true),
              "\x1b[32m[INFO]\x1b[0m 13:05:09 started step=2\n");
    EXPECT_EQ(formatLogEntry(started, "info", false), "[INFO] 13:05:09 started step=2\n");

    struct Case {
        std::string level;
        std::string color;
    };
    // The colour lookup is case-sensitive: "error" gets the same colour 37 as the unknown "TRACE",
    // while "ERROR" gets 31. The level filter, by contrast, ignores case.
    const Case cases[] = {{"WARN", "\x1b[33m"},
                          {"DEBUG", "\x1b[36m"},
                          {"ERROR", "\x1b[31m"},
                          {"error", "\x1b[37m"},
                          {"TRACE", "\x1b[37m"}};
    for (const auto& c : cases) {
        const auto line =
            formatLogEntry(entry(c.level, "2024-01-31T23:59:59Z", "m", nullptr), "debug", true);
        EXPECT_EQ(line, c.color + "[" + c.level + "]\x1b[0m 23:59:59 m\n") << c.level;
    }
}

TEST(FormatLogEntry, LevelFilterRanksIgnoringCaseAndLetsUnknownLevelsThrough) {
    struct Case {
        std::string configured;
        std::string level;
        bool shown;
    };
    // An entry is hidden only when both levels are known and its rank is lower. NOTICE therefore
    // passes even under "error", and the configured "trace" lets DEBUG through.
    const Case cases[] = {
        {"info", "DEBUG", false},
        {"info", "INFO", true},
        {"INFO", "debug", false},
        {"warn", "INFO", false},
        {"WARN", "WARN", true},
        {"error", "WARN", false},
        {"error", "ERROR", true},
        {"error", "NOTICE", true},
        {"trace", "DEBUG", true},
        {"", "DEBUG", true},
        {"debug", "DEBUG", true},
    };
    for (const auto& c : cases) {
        const auto line = formatLogEntry(
            entry(c.level, "2024-01-01T00:00:00Z", "m", nullptr), c.configured, false);
        EXPECT_EQ(line.has_value(), c.shown) << c.configured << " / " << c.level;
    }
}

TEST(FormatLogFields, PlainTextOfEachValueWithoutTheLineKeys) {
    EXPECT_EQ(formatLogFields(nullptr), "");
    EXPECT_EQ(formatLogFields(base::Value::object()), "");
    EXPECT_EQ(
        formatLogFields({{"task_id", "t"}, {"timestamp", "x"}, {"level", "I"}, {"message", "m"}}),
        "");
    // Keys come out in alphabetical order, not in the order written here. Numbers switch to an
    // exponent at the extremes: 1e6 and 0.00001 do, 0.0001 does not.
    const base::Value fields = {{"big", 1e6},
                                {"small", 0.0001},
                                {"tiny", 0.00001},
                                {"half", 0.5},
                                {"ok", true},
                                {"path", "/tmp/a b"},
                                {"none", nullptr},
                                {"list", {1.0, "x"}}};
    EXPECT_EQ(formatLogFields(fields),
              "big=1e+06 half=0.5 list=[1 x] none=<nil> ok=true path=/tmp/a b small=0.0001 "
              "tiny=1e-05");
}

TEST(FormatLogEntry, WritesOutServerControlsAndKeepsLineBreaksOfMessageAndValues) {
    // The level and the field key are escaped in both modes, line feed included. In escaped mode
    // the message keeps its line feed and tab, but the carriage return and the invalid byte 0xff
    // are written out.
    const auto hostile = entry("INFO\x1b[8m\n",
                               "2024-01-31T13:05:09Z",
                               "TASK [web]\n\tok: \x1b[32mhost\x1b[0m\r\xff",
                               {{"host\x1b", "a\nb \u009b"}});
    EXPECT_EQ(formatLogEntry(hostile, "debug", false),
              "[INFO\\x1b[8m\\n] 13:05:09 TASK [web]\n\tok: \\x1b[32mhost\\x1b[0m\\r\\xff "
              "host\\x1b=a\nb \\u009b\n");
    // Raw leaves the message and the field values (the playbook output) as they came.
    EXPECT_EQ(formatLogEntry(hostile, "debug", false, MessageText::Raw),
              "[INFO\\x1b[8m\\n] 13:05:09 TASK [web]\n\tok: \x1b[32mhost\x1b[0m\r\xff "
              "host\\x1b=a\nb \u009b\n");
}

TEST(ChooseMessageText, RawNeedsTheFlagAndATerminal) {
    // The test's standard output is a pipe or a file under ctest, never asked for raw here.
    EXPECT_EQ(chooseMessageText(false), MessageText::Escaped);
    // Run by hand in a terminal, the flag may yield raw text, so this half is checked only when
    // standard output is not one.
    if (::isatty(STDOUT_FILENO) == 0) {
        EXPECT_EQ(chooseMessageText(true), MessageText::Escaped);
    }
}

} // namespace
} // namespace dorvane::cli
