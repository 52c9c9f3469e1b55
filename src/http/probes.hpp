#pragma once

// Handlers that need no component: the three probes. Each answers success
// with {"status": ..., "timestamp": <whole seconds since the epoch>} as long
// as the process serves HTTP, and checks nothing else.

#include "http/request.hpp"

namespace dorvane::http {

Response handleHealthCheck(Request& request); // status "healthy"
Response handleReadyCheck(Request& request);  // status "ready"
Response handleLiveCheck(Request& request);   // status "alive"

} // namespace dorvane::http
