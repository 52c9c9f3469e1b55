#pragma once

// The steps every request passes before its handler, outermost first:
//   AccessLog          one line per request on the router's output
//   Recovery           anything raised further in -> HTTP 500, empty body
//   APIKeyAuth         the X-API-Key check (only when authentication is on)
//   EnvelopeRecovery   anything the handler raises -> the failure envelope

#include "http/router.hpp"
#include "log/logger.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace dorvane::http {

// Writes "[HTTP] <time> | <status> | <latency> | <client> | <method> <path>"
// for each request to `output`, or to the global log output at that moment
// when `output` is null.
Middleware AccessLog(std::shared_ptr<log::Writer> output = nullptr);

// Catches whatever the rest of the chain raises, reports it on `output` (the
// global log output when null) and answers HTTP 500 with an empty body.
Middleware Recovery(std::shared_ptr<log::Writer> output = nullptr);

// Lets the probes through, and every other request only with header
// "X-API-Key" equal to `apiKey`; otherwise logs a WARN line and answers the
// failure envelope "invalid or missing API key".
Middleware APIKeyAuth(std::string apiKey);

// Catches whatever the handler raises, logs ERROR "Recovered from panic in
// HTTP handler" and answers "internal server error: <what was raised>".
Middleware EnvelopeRecovery();

// Whether `given` equals `apiKey`, in time that depends only on the lengths:
// an attacker timing the answers learns nothing about the key's bytes.
bool APIKeyMatches(std::string_view given, std::string_view apiKey);

// The text of the exception being handled (call only inside a catch block).
std::string CurrentExceptionText();

} // namespace dorvane::http
