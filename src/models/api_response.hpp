#pragma once

// The envelope of every HTTP API answer: code 0 and "success", or code 1 and
// the error text; `data` holds the result or null.

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace dorvane::models {

struct APIResponse {
    std::int64_t Code = 0;
    std::string Message;
    base::Value Data; // as received; null when there is none
};

// Writes an envelope whose data is produced by `writeData` (null when empty).
void WriteEnvelope(base::json::Writer& w,
                   std::int64_t code,
                   std::string_view message,
                   const std::function<void(base::json::Writer&)>& writeData);

void WriteJSON(base::json::Writer& w, const APIResponse& r);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, APIResponse& out);

} // namespace dorvane::models
