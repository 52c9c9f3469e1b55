#include "api/validators.hpp"

#include "base/json.hpp"
#include "base/json_limits.hpp"
#include "base/unicode.hpp"

namespace dorvane::api {

bool isSafeID(std::string_view id) {
    if (id.empty() || id == "." || id == "..") {
        return false;
    }
    for (std::size_t i = 0; i < id.size();) {
        auto [rune, size] = base::DecodeRune(id.substr(i));
        bool allowed = rune == '-' || rune == '.' || rune == '_' ||
                       (rune != base::kRuneError && (base::IsLetter(rune) || base::IsDigit(rune)));
        if (!allowed) {
            return false;
        }
        i += size;
    }
    return id.find("..") == std::string_view::npos;
}

bool queryBool(const http::Request& request, std::string_view name) {
    return request.Query(name) == "true";
}

base::Result<base::Value> parseBody(const http::Request& request) {
    std::string_view body = request.Body;
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return base::Error("EOF");
    }
    // Bounded, since a body's size does not bound what parsing it costs: JSON
    // nested deeper than 64 levels or holding more than 100000 values fails
    // with the limit it went over.
    return base::json::Parse(body, base::json::ParseLimits{});
}

} // namespace dorvane::api
