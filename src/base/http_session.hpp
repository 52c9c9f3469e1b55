#pragma once

// A series of HTTP(S) exchanges over one libcurl handle. The handle keeps the
// connections it opened, so consecutive requests to the same server travel
// over one kept-alive connection instead of a new TCP (and TLS) handshake
// each: the command-line client polls a task every two seconds for up to half
// an hour and must not open a connection per poll.
//
// Each request behaves exactly as `HttpDo` (http_client.hpp) describes: its
// own time-out, TLS and proxy settings, redirects, http and https only, and
// the same two kinds of failure.

#include "base/error.hpp"
#include "base/http_client.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace dorvane::base {

class HttpSession {
public:
    HttpSession();
    ~HttpSession();
    HttpSession(HttpSession&&) noexcept;
    HttpSession& operator=(HttpSession&&) noexcept;
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Performs `request`, reusing a connection of an earlier request of this
    // session when the server kept it open and the TLS settings match. One
    // thread at a time.
    [[nodiscard]] Result<HttpResponse> Do(const HttpRequest& request);

private:
    struct Handle;
    std::unique_ptr<Handle> handle;
};

// The certificates of a PEM text, as a trust store is built from it: every
// "CERTIFICATE" block that decodes as an X.509 certificate counts; other
// blocks, blocks that do not decode and text between blocks are skipped.
struct PEMCertificates {
    std::string pem; // the certificates found, re-encoded as PEM
    std::size_t count = 0;
};
PEMCertificates ParsePEMCertificates(std::string_view text);

} // namespace dorvane::base
