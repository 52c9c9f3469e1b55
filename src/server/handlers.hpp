#pragma once

// Handlers that need no component: the three probes. Each answers success
// with {"status": ..., "timestamp": <whole seconds since the epoch>} as long
// as the process serves HTTP, and checks nothing else.

#include "server/request.hpp"

namespace dorvane::server {

Response handleHealthCheck(Request& request); // status "healthy"
Response handleReadyCheck(Request& request);  // status "ready"
Response handleLiveCheck(Request& request);   // status "alive"

} // namespace dorvane::server
