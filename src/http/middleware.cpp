/*
 * Builds the middleware chain around a handler: each factory returns a lambda that receives the
 * request and the next handler, and decides what to do before, after or instead of calling it.
 * Control runs inward through the next calls, and the response comes back the same way. The two
 * recovery layers turn exceptions into responses, so the order of nesting decides which one sees
 * an exception first. The lambdas keep no state between requests beyond the output or key captured
 * when they are built.
 */
#include "http/middleware.hpp"

#include "base/format.hpp"
#include "base/time.hpp"
#include "http/response.hpp"
#include "log/line_batch.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <exception>
#include <stdexcept>

namespace dorvane::http {
namespace {

constexpr std::string_view kLogTimeFormat = "%Y/%m/%d - %H:%M:%S";

// Resolved anew for each line, so a global output replaced later is picked up. The result can
// still be null, which is why callers test it before writing.
std::shared_ptr<log::Writer> outputOr(const std::shared_ptr<log::Writer>& output) {
    return output ? output : log::GetGlobalOutput();
}

// Exact match on the decoded path without its query: "/health?x=1" is a probe, "/health/" is not.
bool isProbe(std::string_view path) {
    return path == "/health" || path == "/ready" || path == "/live";
}

} // namespace

std::string CurrentExceptionText() {
    try {
        // Rethrows the exception in flight so the handlers below can sort it by type. With no
        // exception in flight, this would end the process through std::terminate.
        throw;
    } catch (const base::Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
        return "unknown exception";
    }
}

Middleware AccessLog(std::shared_ptr<log::Writer> output) {
    return [output = std::move(output)](Request& request, const Handler& next) {
        auto start = std::chrono::steady_clock::now();
        // Handlers get the request mutable: take what the line shows before they run.
        std::string path = request.Path;
        // Path is already decoded but the query is still as sent, so "/a%20b?x=%31" is logged as
        // "/a b?x=%31".
        if (!request.RawQuery.empty()) {
            path += "?" + request.RawQuery;
        }
        // Nothing is caught here: an exception that got this far would skip the log line, so
        // Recovery has to sit inside this layer.
        Response response = next(request);
        auto latency = std::chrono::steady_clock::now() - start;
        if (auto out = outputOr(output)) {
            log::WriteLine(out,
                           base::Sprintf("[HTTP] %s | %3d | %13v | %15s | %-7s %q\n",
                                         base::FormatTime(base::Time::Now(), kLogTimeFormat),
                                         response.Status,
                                         latency,
                                         request.ClientIP(),
                                         request.Method,
                                         path));
        }
        return response;
    };
}

Middleware Recovery(std::shared_ptr<log::Writer> output) {
    return [output = std::move(output)](Request& request, const Handler& next) {
        try {
            return next(request);
        } catch (...) {
            std::string what = CurrentExceptionText();
            if (auto out = outputOr(output)) {
                // A failed write is ignored on purpose; the client still gets its 500.
                std::ignore =
                    out->Write(base::Sprintf("[Recovery] %s panic recovered: %s %s: %s\n",
                                             base::FormatTime(base::Time::Now(), kLogTimeFormat),
                                             request.Method,
                                             request.Path,
                                             what));
            }
            Response failed;
            failed.Status = 500;
            return failed;
        }
    };
}

bool APIKeyMatches(std::string_view given, std::string_view apiKey) {
    // With unequal lengths the key is compared with itself, so the time spent
    // depends on the key's length alone, never on where the texts differ.
    bool sameLength = given.size() == apiKey.size();
    // Either choice has the key's length, so the comparison below stays within both buffers.
    std::string_view probe = sameLength ? given : apiKey;
    bool sameBytes = CRYPTO_memcmp(probe.data(), apiKey.data(), apiKey.size()) == 0;
    // The length test must stay: for given "abc" and key "secret" the key was compared with
    // itself, and sameBytes is true.
    return sameLength && sameBytes;
}

Middleware APIKeyAuth(std::string apiKey) {
    return [apiKey = std::move(apiKey)](Request& request, const Handler& next) {
        if (isProbe(request.Path)) {
            return next(request);
        }
        // A missing header reads as empty text and goes through the same comparison as a wrong
        // key.
        if (APIKeyMatches(request.Header.Get("X-API-Key"), apiKey)) {
            return next(request);
        }
        log::Warn("Authentication failed: invalid or missing API key",
                  {{"path", request.Path}, {"method", request.Method}, {"ip", request.ClientIP()}});
        return apiError("invalid or missing API key");
    };
}

Middleware EnvelopeRecovery() {
    return [](Request& request, const Handler& next) {
        try {
            return next(request);
        } catch (...) {
            std::string what = CurrentExceptionText();
            log::Error("Recovered from panic in HTTP handler",
                       {{"panic", what}, {"path", request.Path}, {"method", request.Method}});
            return apiError(base::Sprintf("internal server error: %v", what));
        }
    };
}

} // namespace dorvane::http
