#pragma once

// What the rest of the server holds of the plugin module: the catalogue, the
// action runner it owns, and what the catalogue needs from the template
// updater.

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

class ActionRunner;

// Definitions are immutable once registered and shared with the catalogue, so
// one handed out stays valid after a rescan has replaced the tables.
using PluginDefinitionPtr = std::shared_ptr<const models::PluginDefinition>;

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
    // Forwards to the action runner.
    virtual void StopBackgroundActions(std::chrono::milliseconds /*grace*/) {}

    // Starts `action` of the plugin on a background worker and returns the
    // execution ID at once; the outcome only reaches the server log. Forwards
    // to the action runner.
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

    // The runner of this catalogue's plugin actions. The pointer keeps the
    // catalogue alive as well.
    virtual std::shared_ptr<ActionRunner> Actions() = 0;
};

} // namespace dorvane::plugin
