/*
 * Refuses task IDs that cannot serve as a directory name, and finds and describes numbers that
 * JSON cannot express. The two number helpers rest on the same search, so they agree on what
 * counts as unsupported.
 */
#include "storage/detail/common.hpp"

#include "base/format.hpp"

#include <cmath>

namespace dorvane::storage::detail {

base::Status CheckTaskID(std::string_view taskID) {
    // The length 2 is given because the literal contains a NUL; without it the view would end
    // after the slash and an ID with a NUL would pass.
    if (taskID.empty() || taskID == "." || taskID == ".." ||
        taskID.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return base::Errorf("invalid task ID %q", taskID);
    }
    return {};
}

bool HasNonFinite(const base::Value& value) {
    return base::FirstNonFinite(value) != nullptr;
}

base::Error UnsupportedValue(const base::Value& value) {
    const base::Value* found = base::FirstNonFinite(value);
    if (found == nullptr) {
        return base::Error("json: unsupported value");
    }
    const double number = found->get<double>();
    // NaN is tested first because it compares false with 0 and would otherwise come out as "-Inf".
    const char* text = std::isnan(number) ? "NaN" : (number > 0 ? "+Inf" : "-Inf");
    return base::Errorf("json: unsupported value: %s", text);
}

} // namespace dorvane::storage::detail
