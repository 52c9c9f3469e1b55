/*
 * Turns the embedded console files into GET routes. RegisterConsole prepares one record per asset
 * up front, and the route handlers share it and pass it to serve, which only reads it. A request
 * therefore does no hashing or type lookup.
 */
#include "ui/console.hpp"

#include "base/hash.hpp"
#include "ui/assets.hpp"

#include <memory>
#include <string>

namespace dorvane::ui {

namespace {

struct Served {
    std::shared_ptr<const std::string> Body;
    std::string ContentType;
    std::string ETag;
};

http::Response serve(const Served& file, const http::Request& request) {
    http::Response response;
    response.Headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
    response.Headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.Headers.emplace_back("Referrer-Policy", "no-referrer");
    // Kept by the browser but checked on every load, so that a new binary's
    // console is never mixed with the old one's modules.
    response.Headers.emplace_back("Cache-Control", "no-cache");
    response.Headers.emplace_back("ETag", file.ETag);
    // The header must equal the quoted tag character for character; a list of tags gets the full
    // body.
    if (request.Header.Get("If-None-Match") == file.ETag) {
        // Returns before the body is attached, but with the headers above, ETag included.
        response.Status = 304;
        return response;
    }
    response.ContentType = file.ContentType;
    response.SharedBody = file.Body;
    return response;
}

} // namespace

// Suffixes are case-sensitive. Under nosniff, browsers refuse scripts and stylesheets sent as the
// fallback type, so a new kind of file needs its own branch.
std::string_view ContentTypeOf(std::string_view path) {
    if (path.ends_with(".html")) {
        return "text/html; charset=utf-8";
    }
    if (path.ends_with(".js")) {
        return "text/javascript; charset=utf-8";
    }
    if (path.ends_with(".css")) {
        return "text/css; charset=utf-8";
    }
    if (path.ends_with(".svg")) {
        return "image/svg+xml";
    }
    if (path.ends_with(".png")) {
        return "image/png";
    }
    return "application/octet-stream";
}

void RegisterConsole(http::Router& router) {
    for (const auto& asset : Assets()) {
        auto file = std::make_shared<Served>();
        file->Body = std::make_shared<const std::string>(asset.Body);
        file->ContentType = std::string(ContentTypeOf(asset.Path));
        // The first 32 of 64 hex digits, inside the quotes HTTP requires: 34 characters, changing
        // with the content.
        file->ETag = "\"" + base::Sha256Hex(asset.Body).substr(0, 32) + "\"";
        // Capturing the pointer by value keeps the record alive after the loop ends.
        auto handler = [file](http::Request& request) { return serve(*file, request); };
        // The index gets two routes, "/ui/" here and "/ui/index.html" below.
        if (asset.Path == "index.html") {
            router.Handle("GET", kConsolePrefix, "handleConsole", handler);
        }
        router.Handle(
            "GET", std::string(kConsolePrefix) + std::string(asset.Path), "handleConsole", handler);
    }
    router.Handle("GET", "/", "handleConsoleRedirect", [](http::Request&) {
        http::Response response;
        response.Status = 302;
        response.Headers.emplace_back("Location", std::string(kConsolePrefix));
        return response;
    });
}

} // namespace dorvane::ui
