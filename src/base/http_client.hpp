#pragma once

// One HTTP(S) exchange on libcurl, for the repository client and the
// command-line API client. The whole exchange (connect, TLS, request, answer
// body, redirects) is bounded by `timeout`; redirects are followed (at most
// 10); only http and https are spoken, on the first request and on every
// redirect; certificates are verified unless `insecureSkipVerify`; proxies
// come from the environment (http_proxy, https_proxy, no_proxy, ...) unless
// `useEnvironmentProxy` is false.
//
// Failures come in two kinds, because callers word them differently:
//   - no answer arrived (bad URL, refused connection, TLS failure, time-out
//     before the answer's headers): the error reads `Get "<url>": <reason>`;
//   - the answer's status and headers arrived but its body could not be read
//     to the end (connection closed early, time-out while reading): the error
//     reads `<reason>` and carries an `HttpBodyError` payload holding the
//     status, headers and the part of the body that did arrive.
// A status other than 2xx is not a failure: the caller reads `status`.
//
// For several requests to one server over one kept-alive connection, use an
// `HttpSession` (http_session.hpp); `HttpDo` is a session of one request.

#include "base/error.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace dorvane::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers; // sent as given, in order
    std::string body;    // sent when not empty
    // Limit on the whole exchange; zero means no limit.
    std::chrono::milliseconds timeout{0};
    std::string caFile; // PEM bundle to trust instead of the system's; empty: system
    // PEM certificates to trust instead of the system's and of `caFile`; empty: unused.
    std::string caPEM;
    bool insecureSkipVerify = false;
    bool useEnvironmentProxy = true;
    // Speak HTTP/1.1 even where HTTP/2 could be negotiated over TLS.
    bool http11Only = false;
};

struct HttpResponse {
    int status = 0;
    std::string statusText; // code and reason of the final answer, "404 Not Found"
    HttpHeaders headers;    // of the final answer, names as sent
    std::string body;

    // The first header named `name` (ASCII case-insensitive); empty when absent.
    std::string Header(std::string_view name) const;
};

// Payload of an error raised while reading an answer's body.
struct HttpBodyError {
    HttpResponse partial;
};

// Performs `request`. Safe to call from several threads at once: each call
// uses its own connection.
[[nodiscard]] Result<HttpResponse> HttpDo(const HttpRequest& request);

} // namespace dorvane::base
