#pragma once

// The web console: its files under "/ui/" and "/" sending the browser there.
//
// The files need no API key (they hold nothing secret: the console asks for
// the key and sends it with its API calls), so they are registered before the
// key check. Every answer carries a Content-Security-Policy that allows
// scripts, styles and connections from this server only and no inline code,
// plus an ETag; a matching If-None-Match gets 304.

#include "http/router.hpp"

#include <string_view>

namespace dorvane::ui {

inline constexpr std::string_view kConsolePrefix = "/ui/";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Registers GET "/ui/<path>" for every file of the console ("/ui/" is
// index.html) and GET "/" answering 302 to "/ui/".
void RegisterConsole(http::Router& router);

// The content type the console's file at `path` is served with.
std::string_view ContentTypeOf(std::string_view path);

} // namespace dorvane::ui
