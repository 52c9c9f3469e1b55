// The black-box security suite walks the route table in
// tests/fixtures/api_routes.txt (authentication, path IDs). This test keeps
// that table in step with the routes the server really registers, so a route
// added to the server without being added there fails here instead of
// escaping those checks.

#include "api/server.hpp"
#include "config/config.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace dorvane::api {
namespace {

std::vector<std::string> tableRoutes() {
    std::ifstream in(testing::FixturesDir() / "api_routes.txt");
    EXPECT_TRUE(in.good()) << "api_routes.txt not found under " << testing::FixturesDir();
    std::vector<std::string> routes;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && !line.starts_with('#')) {
            routes.push_back(line);
        }
    }
    return routes;
}

TEST(Routes, SecuritySuiteTableListsEveryAPIRouteInOrder) {
    config::ServerConfig cfg;
    cfg.Server.Mode = "release";
    Server server(cfg, nullptr, nullptr, nullptr, nullptr);

    std::vector<std::string> registered;
    for (const auto& route : server.Routes().Routes()) {
        if (route.Path.starts_with("/api/v1/")) {
            registered.push_back(route.Method + " " + route.Path);
        }
    }
    EXPECT_EQ(registered, tableRoutes());
}

} // namespace
} // namespace dorvane::api
