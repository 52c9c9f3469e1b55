#pragma once

// The API server as assembled: the handler units and the components they
// serve, the route table, and the life cycle (made, running after Start, not
// running after Stop or a listener failure).

#include "api/ops.hpp"
#include "api/plugin_handlers.hpp"
#include "api/queue_handlers.hpp"
#include "api/repository_handlers.hpp"
#include "api/scenario_handlers.hpp"
#include "api/task_handlers.hpp"
#include "api/template_handlers.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "http/http_server.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

#include <memory>
#include <shared_mutex>
#include <string>

namespace dorvane::plugin {
class PluginManager;
}
namespace dorvane::scenario {
class ScenarioManager;
}
namespace dorvane::task {
class TaskManager;
}
namespace dorvane::templates {
class TemplateUpdater;
}

namespace dorvane::api {

class Server {
public:
    // Registers the routes; cannot fail. `templateUpdater` may be null.
    // `operations` (may be null) adds the readiness checks, /metrics, request
    // counting and the disk guard, and is started and stopped with the server.
    Server(config::ServerConfig config,
           std::shared_ptr<plugin::PluginManager> pluginManager,
           std::shared_ptr<scenario::ScenarioManager> scenarioManager,
           std::shared_ptr<task::TaskManager> taskManager,
           std::shared_ptr<templates::TemplateUpdater> templateUpdater,
           std::shared_ptr<Operations> operations = nullptr);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Checks the API key and TLS settings, binds and listens, then serves in
    // the background. A port in use or an unreadable certificate is reported
    // here.
    [[nodiscard]] base::Status Start();
    // Graceful shutdown with a 30-second deadline.
    [[nodiscard]] base::Status Stop();
    // Ends the playbook runs of executing tasks (they are saved as
    // interrupted) and of single actions, instead of leaving them running
    // after the process ends.
    void StopTaskRuns();

    // The port listened on (useful with port 0); 0 before Start.
    std::uint16_t Port() const;
    const http::Router& Routes() const { return router; }

    // The router's entry point, for tests that drive requests without a socket.
    http::Response Serve(http::Request& request);

private:
    void setupRoutes();
    // `handler` behind the disk guard, for the routes that fill the storage.
    http::Handler guarded(http::Handler handler) const;

    config::ServerConfig config;
    std::shared_ptr<plugin::PluginManager> pluginManager;
    std::shared_ptr<task::TaskManager> taskManager;
    std::shared_ptr<Operations> operations;
    // One handler unit per area, each holding the components it serves.
    TaskHandlers taskHandlers;
    ScenarioHandlers scenarioHandlers;
    TemplateHandlers templateHandlers;
    RepositoryHandlers repositoryHandlers;
    PluginHandlers pluginHandlers;
    QueueHandlers queueHandlers;
    std::unique_ptr<http::HttpServer> httpServer;
    http::Router router;
    mutable std::shared_mutex mu; // guards `running`
    bool running = false;
};

// Every component of the server, built in order from the configuration.
[[nodiscard]] base::Result<std::unique_ptr<Server>> InitServer(const config::ServerConfig& config);

// At least 32 bytes and at least 3 of: upper-case letters, lower-case
// letters, decimal digits, other characters.
[[nodiscard]] base::Status validateAPIKeyComplexity(std::string_view key);

// Runs `dorvane server` after its flags were applied: start, print the
// address, wait for SIGINT/SIGTERM, shut down.
[[nodiscard]] base::Status RunServer(const config::ServerConfig& config);

} // namespace dorvane::api
