#pragma once

// Helpers shared by the task, scenario and task-log halves of FileStorage.

#include "base/error.hpp"
#include "base/value.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::storage::detail {

// Task IDs become directory names below <base>/tasks. They are validated by
// the API before they get here; refusing the few values that would name
// another directory keeps a slip elsewhere from reaching outside the task's
// own directory (an empty ID would name the whole tasks directory).
[[nodiscard]] base::Status CheckTaskID(std::string_view taskID);

// The error a JSON encoder gives for the first number in `value` that has no
// JSON form ("json: unsupported value: NaN"), or a generic one when there is
// none.
base::Error UnsupportedValue(const base::Value& value);

// Whether `value` holds a NaN or infinity anywhere.
bool HasNonFinite(const base::Value& value);

// The paging rule of task and log listings: only when `limit` is positive and
// smaller than the number of items, keep at most `limit` items from `offset`
// (clamped to the list); otherwise keep everything and ignore `offset`.
template <class T>
void ApplyPaging(std::vector<T>& items, std::int64_t limit, std::int64_t offset) {
    const auto count = static_cast<std::int64_t>(items.size());
    if (limit <= 0 || limit >= count) {
        return;
    }
    // A negative offset counts as 0 rather than reaching before the list.
    const std::int64_t start = std::clamp<std::int64_t>(offset, 0, count);
    const std::int64_t end = std::min(count, start + limit);
    items.erase(items.begin() + end, items.end());
    items.erase(items.begin(), items.begin() + start);
}

} // namespace dorvane::storage::detail
