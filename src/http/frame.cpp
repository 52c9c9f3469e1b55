/*
 * Adds middleware and routes to one router in a fixed sequence. A route passes only the steps
 * added before it, so moving a call here changes which requests are logged, recovered or asked for
 * a key.
 */
#include "http/frame.hpp"

#include "http/middleware.hpp"
#include "http/probes.hpp"

namespace dorvane::http {

RouteGroup SetupFrame(Router& router, const FrameOptions& options) {
    if (!options.ReleaseMode) {
        router.SetDebugOutput(options.Output ? options.Output : log::GetGlobalOutput());
    }
    router.Use(AccessLog(options.Output));
    router.Use(Recovery(options.Output));
    router.Handle("GET", "/health", "handleHealthCheck", handleHealthCheck);
    router.Handle("GET", "/ready", "handleReadyCheck", ReadyCheck(options.Ready));
    router.Handle("GET", "/live", "handleLiveCheck", handleLiveCheck);
    if (options.Metrics && options.MetricsPublic) {
        router.Handle("GET", "/metrics", "handleMetrics", options.Metrics);
    }
    if (options.PublicRoutes) {
        options.PublicRoutes(router);
    }
    if (options.AuthEnabled && !options.APIKey.empty()) {
        router.Use(APIKeyAuth(options.APIKey));
    }
    router.Use(EnvelopeRecovery());
    // Tests MetricsPublic the opposite way from the earlier branch, so at most one of them
    // registers /metrics.
    if (options.Metrics && !options.MetricsPublic) {
        router.Handle("GET", "/metrics", "handleMetrics", options.Metrics);
    }
    return router.Group(std::string(kAPIPrefix));
}

} // namespace dorvane::http
