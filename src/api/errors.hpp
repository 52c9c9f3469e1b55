#pragma once

// Failure answers shared by several handler files.

#include "base/error.hpp"
#include "http/request.hpp"

#include <string_view>

namespace dorvane::api {

// The answer of the template, repository and plugin endpoints that need the
// repositories when the server runs without a template updater.
inline constexpr std::string_view kNoUpdater = "template updater is not configured";

// The failure answer of a lookup that may be ambiguous: an AmbiguousIDError
// is answered with its own text, any other error with `prefix` before it.
http::Response lookupError(const base::Error& err, std::string_view prefix);

} // namespace dorvane::api
