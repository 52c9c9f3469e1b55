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
// Answer bodies can be bounded, so that a hostile or broken server cannot make
// the caller hold an unbounded amount of memory: `maxBodyBytes` fails a 2xx
// answer whose body is longer (refused at once when its Content-Length says
// so, otherwise as soon as the limit is passed, the rest never read), and
// `maxErrorBodyBytes` keeps only the head of any other answer's body. A 2xx
// body can also be streamed to the caller through `bodySink` instead of being
// collected in `body`.
//
// For several requests to one server over one kept-alive connection, use an
// `HttpSession` (http_session.hpp); `HttpDo` is a session of one request.

#include "base/error.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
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
    // Longest body of a 2xx answer; zero means no limit. A longer one fails
    // the exchange with an `HttpBodyTooLarge` error.
    std::size_t maxBodyBytes = 0;
    // Longest part kept of the body of an answer that is not 2xx; zero means
    // all of it. Past it the answer ends there, with `bodyTruncated` set.
    std::size_t maxErrorBodyBytes = 0;
    // When set, receives the body of a 2xx answer piece by piece, in order,
    // instead of `HttpResponse::body`; an error it returns ends the exchange
    // with that error.
    std::function<Status(std::string_view)> bodySink;
    // When set, asked while the exchange runs (about once a second while
    // nothing arrives, more often while data flows); true ends it with an
    // error carrying an `HttpCancelled` payload. For long answers a user
    // may stop waiting for.
    std::function<bool()> cancelled;
};

struct HttpResponse {
    int status = 0;
    std::string statusText; // code and reason of the final answer, "404 Not Found"
    HttpHeaders headers;    // of the final answer, names as sent
    std::string body;
    // `body` holds only the head of a longer error body (maxErrorBodyBytes).
    bool bodyTruncated = false;

    // The first header named `name` (ASCII case-insensitive); empty when absent.
    std::string Header(std::string_view name) const;
};

// Payload of an error raised while reading an answer's body.
struct HttpBodyError {
    HttpResponse partial;
};

// Payload of the error for a 2xx body longer than `maxBodyBytes`; the error
// reads "response body exceeds <limit> bytes".
struct HttpBodyTooLarge {
    std::size_t limit = 0;
};

// Payload of the error of an exchange ended by `HttpRequest::cancelled`; the
// error reads "request cancelled".
struct HttpCancelled {};

// Performs `request`. Safe to call from several threads at once: each call
// uses its own connection.
[[nodiscard]] Result<HttpResponse> HttpDo(const HttpRequest& request);

} // namespace dorvane::base
