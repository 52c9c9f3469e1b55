#include "http/probes.hpp"

#include "base/json.hpp"
#include "base/time.hpp"
#include "http/response.hpp"

#include <cstdint>

namespace dorvane::http {
namespace {

// Written field by field, keys in ascending order: probes are polled often
// enough that building a document first shows.
Response probe(std::string_view status) {
    const std::int64_t now = base::Time::Now().unixSeconds;
    return apiSuccess([status, now](base::json::Writer& w) {
        w.BeginObject();
        w.Key("status");
        w.String(status);
        w.Key("timestamp");
        w.Int(now);
        w.EndObject();
    });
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

} // namespace dorvane::http
