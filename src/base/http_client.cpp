/*
 * Scans response headers in stored order, and runs a lone request on a temporary session that ends
 * with the call.
 */
#include "base/http_client.hpp"

#include "base/http_session.hpp"
#include "base/value.hpp"

namespace dorvane::base {

std::string HttpResponse::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (EqualFold(key, name)) {
            return value;
        }
    }
    return {};
}

Result<HttpResponse> HttpDo(const HttpRequest& request) {
    HttpSession session;
    return session.Do(request);
}

} // namespace dorvane::base
