#pragma once

// What the rest of the server holds of the plugin module: the catalogue with
// its action runner, and what the catalogue needs from the template updater.

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/value.hpp"
#include "models/plugin.hpp"
#include "models/repo.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace dorvane::plugin {

class ExecutorOutput;

// Definitions are immutable once registered and shared with the catalogue, so
// one handed out stays valid after a rescan has replaced the tables.
using PluginDefinitionPtr = std::shared_ptr<const models::PluginDefinition>;

// The input of `PluginManager::RunAction`.
struct ActionRequest {
    std::string Name;                            // plugin name
    std::string PluginVersion;                   //
    std::string Action;                          // key in the definition's run.actions
    base::Value Config;                          // runtime configuration; null when absent
    std::shared_ptr<ExecutorOutput> ExecutorLog; // may be null
    std::string TaskID;                          // may be empty
};

// Implemented by the template updater: installing a repository item on
// demand and reading the cached repository metadata.
class RepoOperations {
public:
    virtual ~RepoOperations() = default;
    [[nodiscard]] virtual base::Status EnsureItemExists(const std::string& name,
                                                        const std::string& version,
                                                        const std::string& kind,
                                                        const std::string& baseDir,
                                                        bool force) = 0;
    [[nodiscard]] virtual base::Result<std::vector<models::RepoItem>>
    LoadRepoItemsFromCache(const std::string& baseDir) = 0;
};

class PluginManager {
public:
    virtual ~PluginManager() = default;

    // Rescans the plugins directory and returns every plugin found.
    [[nodiscard]] virtual base::Result<std::vector<models::PluginInfo>> DiscoverPlugins() = 0;

    // Ends the background actions still running (server shutdown), so that
    // none outlives the server, and waits up to `grace` for their workers.
    virtual void StopBackgroundActions(std::chrono::milliseconds /*grace*/) {}

    // Starts `action` of the plugin on a background worker and returns the
    // execution ID at once; the outcome only reaches the server log.
    [[nodiscard]] virtual base::Result<std::string>
    ExecuteAction(const std::string& name,
                  const std::string& version,
                  const std::string& action,
                  const base::Value& configuration) = 0;

    // Installs the first plugin of the repository cache whose checksum starts
    // with `prefix`, then looks it up by that prefix.
    [[nodiscard]] virtual base::Result<PluginDefinitionPtr>
    FindPluginByIDPrefix(const std::string& prefix,
                         const std::string& baseDir,
                         RepoOperations& repo,
                         bool force) = 0;

    // By name and version; rescans once on a miss.
    [[nodiscard]] virtual base::Result<PluginDefinitionPtr>
    GetPlugin(const std::string& name, const std::string& version) = 0;

    // By ID prefix, after a rescan. Several matches give an error carrying a
    // models::AmbiguousIDError payload.
    [[nodiscard]] virtual base::Result<PluginDefinitionPtr>
    GetPluginByID(const std::string& prefix) = 0;

    // From the tables of the last discovery, no rescan.
    [[nodiscard]] virtual base::Result<models::PluginInfo>
    GetPluginInfo(const std::string& name, const std::string& version) const = 0;
    virtual std::vector<models::PluginInfo> ListPlugins() const = 0;

    // Runs one action synchronously in the task's plugin directory (or a
    // temporary one without a task). `request.Config` receives the built-in
    // "PersistRootDir" key.
    [[nodiscard]] virtual base::Status RunAction(const base::Context& ctx,
                                                 ActionRequest& request) = 0;
};

} // namespace dorvane::plugin
