#pragma once

// What the handler files answer with: the envelope helpers of the transport,
// the list answer, and the failures several areas share.

#include "base/error.hpp"
#include "base/json.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::api {

using http::apiError;
using http::apiSuccess;
using http::listWriter;
using http::recordWriter;
using http::Request;
using http::Response;

// `{"<key>": [...], "total": n}`, the answer of every listing.
template <class R> Response listAnswer(std::string key, const std::vector<R>& items) {
    base::json::SortedObject data;
    data.Set(std::move(key), listWriter(items));
    data.Set("total", static_cast<std::int64_t>(items.size()));
    return apiSuccess(data);
}

// The answer of the template, repository and plugin endpoints that need the
// repositories when the server runs without a template updater.
inline constexpr std::string_view kNoUpdater = "template updater is not configured";

// The failure answer of a lookup that may be ambiguous: an AmbiguousIDError
// is answered with its own text, any other error with `prefix` before it.
http::Response lookupError(const base::Error& err, std::string_view prefix);

} // namespace dorvane::api
