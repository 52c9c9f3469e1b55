/*
 * Checks the task log reader against itself, so no expected output is needed. One unfiltered parse
 * supplies the entries, and a filter derived from them is applied both here and by the reader.
 * Entries are compared through their formatted text, and each is then written and parsed again
 * alone.
 */
#include "storage/fuzz_entry.hpp"

#include "base/fuzz_entry.hpp"
#include "storage/task_logs.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dorvane::storage {

namespace {

using base::fuzz::Fail;

std::string formatted(const models::LogEntry& entry, std::string_view input) {
    auto text = FormatTaskLogEntry(entry);
    if (!text) {
        Fail("task log", "an entry read cannot be written: " + text.error().message(), input);
    }
    return *text;
}

// Both time bounds are inclusive. The filter must hold a level and both times, because they are
// dereferenced without a check; levels after the first are ignored.
bool passes(const models::LogEntry& entry, const models::LogFilter& filter) {
    return entry.Level == filter.Levels.front() && *filter.StartTime <= entry.Timestamp &&
           entry.Timestamp <= *filter.EndTime;
}

void checkTaskLog(std::string_view input) {
    const auto all = ParseTaskLogText(input, {}, "fuzz.log");
    if (all.empty()) {
        return;
    }

    // A filter the input itself picks: the first entry's level, between the
    // first and the last entry's times (an empty range when they run back).
    models::LogFilter filter;
    filter.Levels = {all.front().Level};
    filter.StartTime = all.front().Timestamp;
    filter.EndTime = all.back().Timestamp;
    std::string want;
    for (const auto& entry : all) {
        if (passes(entry, filter)) {
            want += formatted(entry, input);
        }
    }
    std::string got;
    for (const auto& entry : ParseTaskLogText(input, filter, "fuzz.log")) {
        got += formatted(entry, input);
    }
    // Joining the texts in reading order lets one comparison catch a missing, extra or misplaced
    // entry.
    if (got != want) {
        Fail("task log", "the filtered read differs from filtering", want + "\n---\n" + got);
    }

    for (const auto& entry : all) {
        const std::string text = formatted(entry, input);
        const auto again = ParseTaskLogText(text, {}, "fuzz.log");
        if (again.size() != 1) {
            Fail("task log",
                 "a written entry reads back as " + std::to_string(again.size()) + " entries",
                 text);
        }
        // The second text is compared with the first, not with the input, so an entry the input
        // spells differently still passes.
        if (const std::string second = formatted(again.front(), text); second != text) {
            Fail("task log", "a written entry reads back changed", text + "---\n" + second);
        }
    }
}

} // namespace

int FuzzTaskLog(const std::uint8_t* data, std::size_t size) noexcept {
    return base::fuzz::Run("task log", data, size, checkTaskLog);
}

} // namespace dorvane::storage
