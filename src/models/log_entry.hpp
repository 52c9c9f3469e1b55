#pragma once

// Task log entries and the filter that selects them.

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dorvane::models {

struct LogEntry {
    base::Time Timestamp;
    std::string Level; // upper case, e.g. "INFO"
    std::string Message;
    base::Value Fields; // omitted when empty
};

struct LogFilter {
    std::vector<std::string> Levels;
    std::optional<base::Time> StartTime;
    std::optional<base::Time> EndTime;
    std::int64_t Limit = 0;
    std::int64_t Offset = 0;
    std::string OrderBy;
    bool OrderDesc = false;
};

void WriteJSON(base::json::Writer& w, const LogEntry& e);
void WriteJSON(base::json::Writer& w, const LogFilter& f);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, LogEntry& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, LogFilter& out);

} // namespace dorvane::models
