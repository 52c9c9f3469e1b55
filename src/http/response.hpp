#pragma once

// The envelope every API answer travels in: HTTP 200, content type
// "application/json; charset=utf-8", compact JSON with the keys code, message
// and data in that order. Success is code 0 with "success"; failure is code 1
// with the error text and null data. Data objects built on the spot use
// base::json::SortedObject so that their keys come out in ascending order.
//
// An envelope that cannot be encoded (a NaN or infinite number in the data)
// is answered with HTTP 200 and an empty body rather than with broken JSON.

#include "base/json.hpp"
#include "http/request.hpp"

#include <functional>
#include <string_view>
#include <vector>

namespace dorvane::http {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

using DataWriter = std::function<void(base::json::Writer&)>;

// Success with the data `writeData` writes.
Response apiSuccess(const DataWriter& writeData);
Response apiSuccess(const base::json::SortedObject& data);
// Success with null data (deletions).
Response apiSuccess();
// Failure with `message`.
Response apiError(std::string_view message);

// Data writers for a record or a list of records, for apiSuccess: any type
// with a WriteJSON(base::json::Writer&, const R&) found by argument-dependent
// lookup. They refer to `record` / `items`, which must outlive the call.
template <class R> DataWriter recordWriter(const R& record) {
    return [&record](base::json::Writer& w) { WriteJSON(w, record); };
}
template <class R> DataWriter listWriter(const std::vector<R>& items) {
    return [&items](base::json::Writer& w) {
        w.BeginArray();
        for (const auto& item : items) {
            WriteJSON(w, item);
        }
        w.EndArray();
    };
}

} // namespace dorvane::http
