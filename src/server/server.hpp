#pragma once

// The API server: the components it serves, its routes, and its life cycle
// (made, running after Start, not running after Stop or a listener failure).

#include "base/error.hpp"
#include "config/config.hpp"
#include "plugin/interfaces.hpp"
#include "repo/repo_config.hpp"
#include "scenario/manager.hpp"
#include "server/http_server.hpp"
#include "server/request.hpp"
#include "server/router.hpp"
#include "task/manager.hpp"
#include "template/updater.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace dorvane::server {

class Server {
public:
    // Registers the routes; cannot fail. `templateUpdater` may be null.
    Server(config::ServerConfig config,
           std::shared_ptr<plugin::PluginManager> pluginManager,
           std::shared_ptr<scenario::ScenarioManager> scenarioManager,
           std::shared_ptr<task::TaskManager> taskManager,
           std::shared_ptr<templates::TemplateUpdater> templateUpdater);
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
    const Router& Routes() const { return router; }

    // The router's entry point, for tests that drive requests without a socket.
    Response Serve(Request& request);

private:
    void setupRoutes();

    // Task and scenario endpoints.
    Response handleListTasks(Request& r);
    Response handleCreateTask(Request& r);
    Response handleGetTask(Request& r);
    Response handleDeleteTask(Request& r);
    Response handleDeleteAllTasks(Request& r);
    Response handleExecuteTask(Request& r);
    Response handleGetTaskLogs(Request& r);
    Response handleGetTaskDisplayInfo(Request& r);
    Response handleListScenarios(Request& r);
    Response handleCreateScenario(Request& r);
    Response handleGetScenario(Request& r);
    Response handleUpdateScenario(Request& r);
    Response handleDeleteScenario(Request& r);
    Response handleValidateScenario(Request& r);
    // Plugin, template and repository endpoints.
    Response handleTemplateUpdate(Request& r);
    Response handleTemplatePull(Request& r);
    Response handleSearchTemplates(Request& r);
    Response handleGetInstalledTemplates(Request& r);
    Response handleListRepos(Request& r);
    Response handleAddRepo(Request& r);
    Response handleUpdateRepo(Request& r);
    Response handleDeleteRepo(Request& r);
    Response handleListPlugins(Request& r);
    Response handleGetPlugin(Request& r);
    Response handleExecutePlugin(Request& r);
    Response handleExecutePluginAction(Request& r);
    void ensurePluginInstalled(const std::string& name, const std::string& version, bool force);
    Response handleGetPluginStatus(Request& r);

    // The storage directory, `storage.base_dir` expanded.
    std::string baseDir() const;

    config::ServerConfig config;
    std::shared_ptr<plugin::PluginManager> pluginManager;
    std::shared_ptr<scenario::ScenarioManager> scenarioManager;
    std::shared_ptr<task::TaskManager> taskManager;
    std::shared_ptr<templates::TemplateUpdater> templateUpdater;
    std::unique_ptr<HttpServer> httpServer;
    Router router;
    mutable std::shared_mutex mu; // guards `running`
    bool running = false;
    // Serialises the read-change-write of the repository list file.
    std::mutex repoMu;
};

// Every component of the server, built in order from the configuration.
[[nodiscard]] base::Result<std::unique_ptr<Server>> InitServer(const config::ServerConfig& config);

// At least 32 bytes and at least 3 of: upper-case letters, lower-case
// letters, decimal digits, other characters.
[[nodiscard]] base::Status validateAPIKeyComplexity(std::string_view key);

// Runs `dorvane server` after its flags were applied: start, print the
// address, wait for SIGINT/SIGTERM, shut down.
[[nodiscard]] base::Status RunServer(const config::ServerConfig& config);

} // namespace dorvane::server
