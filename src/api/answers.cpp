/*
 * Turns a failed lookup into an error response, joining prefix and message directly, so the prefix
 * carries its own separator.
 */
#include "api/answers.hpp"

#include "http/response.hpp"
#include "models/ambiguous_id_error.hpp"

#include <string>

namespace dorvane::api {

http::Response lookupError(const base::Error& err, std::string_view prefix) {
    if (err.Is<models::AmbiguousIDError>()) {
        return http::apiError(err.message());
    }
    return http::apiError(std::string(prefix) + err.message());
}

} // namespace dorvane::api
