/*
 * Drives the console's routes in process: requests go straight to a router's Serve, and the
 * responses are compared with the Assets() table and with fixed statuses and headers. The fixture
 * registers the console on a new router for each test, so no state passes between them. The last
 * test needs no router and scans the HTML assets' text for inline code.
 */
#include "ui/assets.hpp"
#include "ui/console.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace dorvane::ui {
namespace {

// An empty etag means no If-None-Match header is sent. A target that fails to parse marks the test
// failed, but the request is still served.
http::Response get(const http::Router& router, const std::string& path, std::string etag = "") {
    http::Request request;
    request.Method = "GET";
    EXPECT_TRUE(http::ParseTarget(path, request));
    if (!etag.empty()) {
        request.Header.Add("If-None-Match", std::move(etag));
    }
    return router.Serve(request);
}

// Names are compared case-sensitively and the first match wins. A missing header gives "", the
// same as an empty one.
std::string header(const http::Response& response, std::string_view name) {
    for (const auto& [key, value] : response.Headers) {
        if (key == name) {
            return value;
        }
    }
    return "";
}

std::string body(const http::Response& response) {
    return response.SharedBody ? *response.SharedBody : response.Body;
}

class Console : public ::testing::Test {
protected:
    Console() { RegisterConsole(router); }
    http::Router router;
};

TEST_F(Console, ServesEveryFileWithItsTypeAndPolicy) {
    // Without this, an empty table would skip the loop and the test would pass having checked
    // nothing.
    ASSERT_FALSE(Assets().empty());
    for (const auto& asset : Assets()) {
        SCOPED_TRACE(std::string(asset.Path));
        auto response = get(router, "/ui/" + std::string(asset.Path));
        EXPECT_EQ(response.Status, 200);
        EXPECT_EQ(body(response), asset.Body);
        EXPECT_EQ(response.ContentType, ContentTypeOf(asset.Path));
        EXPECT_EQ(header(response, "Content-Security-Policy"), kContentSecurityPolicy);
        EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff");
    }
}

TEST_F(Console, RootAndFolderLeadToTheIndex) {
    auto root = get(router, "/");
    EXPECT_EQ(root.Status, 302);
    EXPECT_EQ(header(root, "Location"), "/ui/");
    auto index = get(router, "/ui/");
    EXPECT_EQ(index.Status, 200);
    EXPECT_EQ(body(index), body(get(router, "/ui/index.html")));
    EXPECT_EQ(get(router, "/ui").Status, 301);
    EXPECT_EQ(get(router, "/ui/no-such-file.js").Status, 404);
    EXPECT_EQ(get(router, "/ui/../api/v1/tasks").Status, 404);
}

TEST_F(Console, MatchingETagGetsNotModified) {
    auto first = get(router, "/ui/js/app.js");
    const std::string etag = header(first, "ETag");
    // Stop here on an empty tag: get() would drop the header and the second request would no
    // longer be conditional.
    ASSERT_FALSE(etag.empty());
    auto again = get(router, "/ui/js/app.js", etag);
    EXPECT_EQ(again.Status, 304);
    EXPECT_TRUE(body(again).empty());
    EXPECT_EQ(get(router, "/ui/js/app.js", "\"other\"").Status, 200);
    EXPECT_NE(header(get(router, "/ui/app.css"), "ETag"), etag);
}

// The policy forbids inline code, so the console must carry none: a script
// element without src, an event-handler attribute or a style attribute would
// be dead in the browser.
TEST(ConsoleFiles, CarryNoInlineCode) {
    const std::regex inlineScript(R"(<script(?![^>]*\bsrc=)[^>]*>)", std::regex::icase);
    // The whitespace before "on" matters: <a onclick= matches, while <meta content= does not, as
    // its "on" follows a letter.
    const std::regex handlerAttribute(R"(<[^>]+\son[a-z]+\s*=)", std::regex::icase);
    const std::regex styleAttribute(R"(<[^>]+\sstyle\s*=)", std::regex::icase);
    for (const auto& asset : Assets()) {
        if (!asset.Path.ends_with(".html")) {
            continue;
        }
        SCOPED_TRACE(std::string(asset.Path));
        const std::string text(asset.Body);
        EXPECT_FALSE(std::regex_search(text, inlineScript));
        EXPECT_FALSE(std::regex_search(text, handlerAttribute));
        EXPECT_FALSE(std::regex_search(text, styleAttribute));
    }
}

} // namespace
} // namespace dorvane::ui
