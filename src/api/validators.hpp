#pragma once

// Input rules shared by the handlers: which path IDs are acceptable, how
// query flags read, and how request bodies are decoded.

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/value.hpp"
#include "http/request.hpp"

#include <string_view>

namespace dorvane::api {

// Whether `id` may name a task, scenario or repository in a path: Unicode
// letters, decimal digits, "-", "." and "_" only, not empty, not "." or "..",
// and no ".." anywhere, so it can never step out of a directory.
bool isSafeID(std::string_view id);

// A boolean query parameter: true only for the exact value "true".
bool queryBool(const http::Request& request, std::string_view name);

// The request body as a JSON value. An empty body (blanks only) fails with
// "EOF", as a stream reader reports it; malformed JSON with the parser's text.
[[nodiscard]] base::Result<base::Value> parseBody(const http::Request& request);

// Reads the body into `out` with its record reader (keys matched without
// regard to case, unknown keys ignored). Fails with the bare explanation
// ("EOF", a syntax error, a value of the wrong kind); callers add their
// prefix, "invalid request: " unless they say otherwise.
template <class R> [[nodiscard]] base::Status bindJSON(const http::Request& request, R& out) {
    auto value = parseBody(request);
    if (!value) {
        return value.error();
    }
    return ReadJSON(*value, out);
}

// bindJSON with the usual "invalid request: " prefix.
template <class R> [[nodiscard]] base::Status decodeRequest(const http::Request& request, R& out) {
    if (auto st = bindJSON(request, out); !st) {
        return base::Errorf("invalid request: %w", st.error());
    }
    return {};
}

} // namespace dorvane::api
