#pragma once

// The frame around the API handlers: the probes at the root, the routes under
// "/api/v1", and the order of steps every request passes.

#include "http/probes.hpp"
#include "http/router.hpp"
#include "log/logger.hpp"

#include <functional>
#include <memory>
#include <string>

namespace dorvane::http {

inline constexpr std::string_view kAPIPrefix = "/api/v1";

struct FrameOptions {
    bool AuthEnabled = false;
    std::string APIKey;
    // Where access lines, recovery reports and (outside release mode) the
    // route listing go; null means the global log output.
    std::shared_ptr<log::Writer> Output;
    // Release mode: no route listing.
    bool ReleaseMode = false;
    // What /ready checks; none: it answers "ready" while the process serves.
    ReadinessChecks Ready;
    // GET /metrics when set: behind the API-key check, or before it when
    // MetricsPublic is true.
    Handler Metrics;
    bool MetricsPublic = false;
    // Registers routes that need no API key (the web console's files), after
    // the probes and before the key check.
    std::function<void(Router&)> PublicRoutes;
};

// Sets `router` up in the order requests pass it: access log, last-resort
// recovery, the three probes, the API-key check (only when authentication is
// on and the key is not empty; it covers "/api/v1" and unmatched paths), and
// the envelope recovery; /metrics, when given, goes before the key check or
// after the whole chain. Returns the "/api/v1" group; routes registered into
// it afterwards run the whole chain.
RouteGroup SetupFrame(Router& router, const FrameOptions& options);

} // namespace dorvane::http
