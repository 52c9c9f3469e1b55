#pragma once

// The three probes. Each answers success with {"status": ...,
// "timestamp": <whole seconds since the epoch>}. /health and /live answer so
// as long as the process serves HTTP and check nothing else; /ready asks the
// readiness checks it was given and fails while any of them does.

#include "http/request.hpp"

#include <functional>
#include <string>
#include <vector>

namespace dorvane::http {

// A readiness check that fails now: its name and why.
struct FailedCheck {
    std::string Name;
    std::string Error;
};

// The readiness checks failing now, none when the server is ready. Asked for
// every /ready on an I/O thread: it answers from memory and never blocks.
using ReadinessChecks = std::function<std::vector<FailedCheck>()>;

Response handleHealthCheck(Request& request); // status "healthy"
Response handleReadyCheck(Request& request);  // status "ready", nothing checked
Response handleLiveCheck(Request& request);   // status "alive"

// /ready over `checks`: status "ready" as handleReadyCheck while none fails;
// otherwise HTTP 503 with the failure envelope, message "not ready" and data
// {"checks": [{"check": <name>, "error": <why>}, ...], "status": "not ready",
// "timestamp": ...}. Without `checks` it is handleReadyCheck.
Handler ReadyCheck(ReadinessChecks checks);

} // namespace dorvane::http
