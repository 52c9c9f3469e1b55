/*
 * Answers the three probes through one helper that takes just the status word, so the responses
 * keep the same shape and depend on no component.
 */
#include "base/json.hpp"
#include "base/time.hpp"
#include "server/handlers.hpp"
#include "server/response.hpp"

namespace dorvane::server {
namespace {

Response probe(std::string_view status) {
    base::json::SortedObject data;
    data.Set("status", status);
    data.Set("timestamp", base::Time::Now().unixSeconds);
    return apiSuccess(data);
}

} // namespace

Response handleHealthCheck(Request&) {
    return probe("healthy");
}

Response handleReadyCheck(Request&) {
    return probe("ready");
}

Response handleLiveCheck(Request&) {
    return probe("alive");
}

} // namespace dorvane::server
