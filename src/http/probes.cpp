/*
 * Answers the health, readiness and liveness probes with small JSON documents written straight
 * into a response. The fixed probes differ only in their status word and share one helper.
 * Readiness can instead be bound to a check function, whose result on each request selects between
 * that same success answer and a 503 listing the failures.
 */
#include "http/probes.hpp"

#include "base/json.hpp"
#include "base/time.hpp"
#include "http/response.hpp"
#include "models/api_response.hpp"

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

Response notReady(const std::vector<FailedCheck>& failed) {
    const std::int64_t now = base::Time::Now().unixSeconds;
    base::json::Writer w;
    // Code 1 and the message belong to the envelope; the callback writes only the data part, and
    // must close each object and array it opens.
    models::WriteEnvelope(w, 1, "not ready", [&failed, now](base::json::Writer& data) {
        data.BeginObject();
        data.Key("checks");
        data.BeginArray();
        for (const auto& check : failed) {
            data.BeginObject();
            data.Key("check");
            data.String(check.Name);
            data.Key("error");
            data.String(check.Error);
            data.EndObject();
        }
        data.EndArray();
        data.Key("status");
        data.String("not ready");
        data.Key("timestamp");
        data.Int(now);
        data.EndObject();
    });
    Response response;
    response.Status = 503;
    response.ContentType = kJSONContentType;
    response.Body = w.take();
    return response;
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

Handler ReadyCheck(ReadinessChecks checks) {
    // Decided once, when the handler is built: calling an empty std::function would throw on each
    // request.
    if (!checks) {
        return handleReadyCheck;
    }
    return [checks = std::move(checks)](Request&) {
        // Called once per request, so the verdict and the listed failures come from the same
        // result.
        const auto failed = checks();
        return failed.empty() ? probe("ready") : notReady(failed);
    };
}

} // namespace dorvane::http
