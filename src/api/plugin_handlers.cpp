/*
 * Answers requests to list, inspect and run plugins by passing them to the shared plugin and task
 * managers. Both ways of running one first resolve the reference to a name and version, then call
 * ensurePluginInstalled, and only then start the work. handleExecutePlugin creates a task and
 * returns its ID, while handleExecutePluginAction calls the plugin manager directly and returns an
 * execution ID. Each step that fails ends the request with an error answer, except an install,
 * which is only logged.
 */
#include "api/plugin_handlers.hpp"

#include "api/answers.hpp"
#include "api/request_bodies.hpp"
#include "api/validators.hpp"
#include "base/json.hpp"
#include "http/response.hpp"
#include "log/logger.hpp"
#include "models/codec.hpp"
#include "plugin/definition.hpp"
#include "plugin/interfaces.hpp"
#include "plugin/reference.hpp"
#include "task/manager.hpp"
#include "template/updater.hpp"

namespace dorvane::api {

PluginHandlers::PluginHandlers(std::shared_ptr<plugin::PluginManager> plugins,
                               std::shared_ptr<task::TaskManager> tasks,
                               std::shared_ptr<templates::TemplateUpdater> updater,
                               std::string storageDir)
    : pluginManager(std::move(plugins)), taskManager(std::move(tasks)),
      templateUpdater(std::move(updater)), baseDir(std::move(storageDir)) {}

Response PluginHandlers::handleListPlugins(Request&) {
    const auto plugins = pluginManager->ListPlugins();
    return listAnswer("plugins", plugins);
}

Response PluginHandlers::handleGetPlugin(Request& r) {
    // Accepts the same kinds of reference as the execution handlers, but looks only in the plugin
    // manager and installs nothing.
    auto definition = plugin::FindPluginByReference(*pluginManager, r.Param("name"));
    if (!definition) {
        return apiError(definition.error().message());
    }
    return apiSuccess(recordWriter(**definition));
}

Response PluginHandlers::handleExecutePlugin(Request& r) {
    ExecutePluginRequest body;
    if (auto bound = decodeRequest(r, body); !bound) {
        return apiError(bound.error().message());
    }
    const std::string reference = r.Param("name");
    // A short ID not installed here may name a plugin of the repositories.
    plugin::IDPrefixFallback fromRepositories;
    // Without an updater the fallback stays empty, which limits resolution to the plugins the
    // manager knows. The lambda holds `body` by reference, so it must not be kept beyond this
    // call.
    if (templateUpdater) {
        fromRepositories = [this, &body](const std::string& prefix) {
            return pluginManager->FindPluginByIDPrefix(
                prefix, baseDir, *templateUpdater, body.ForceUpdate);
        };
    }
    auto resolved = plugin::ResolvePluginReference(*pluginManager, reference, fromRepositories);
    if (!resolved) {
        return apiError(resolved.error().message());
    }
    const std::string& name = resolved->name;
    const std::string& version = resolved->version;
    // Needs the resolved name and version, so it follows the resolution, and it must precede
    // CreateTaskFromPlugin, which would otherwise miss a plugin installed by this request. It
    // reports nothing back: if the plugin is still absent, the failure surfaces in the task
    // creation.
    ensurePluginInstalled(name, version, body.ForceUpdate);
    auto task = taskManager->CreateTaskFromPlugin(name, version, body.Action, body.Config);
    if (!task) {
        log::Error("Failed to create task for plugin execution",
                   {{"plugin_name", reference}, {"action", body.Action}, {"error", task.error()}});
        return apiError("failed to create task: " + task.error().message());
    }
    base::json::SortedObject data;
    // "created" says that the task exists, not that it has run; the client follows it by task_id.
    data.Set("status", "created");
    data.Set("task_id", task->ID);
    return apiSuccess(data);
}

// Installs the plugin from the repositories when it is missing (a failure is
// only logged: a plugin already here may still run), then rescans so that a
// new install is seen.
void PluginHandlers::ensurePluginInstalled(const std::string& name,
                                           const std::string& version,
                                           bool force) {
    // With no updater nothing can have been installed, so the rescan is skipped as well.
    if (!templateUpdater) {
        return;
    }
    if (auto ensured = templateUpdater->EnsureItemExists(name, version, "plugin", baseDir, force);
        !ensured) {
        log::Warn("Failed to ensure plugin exists, will try to proceed anyway",
                  {{"plugin", name}, {"plugin_version", version}, {"error", ensured.error()}});
    }
    // Reached after a failed install too, and when the plugin was already present, so each
    // execution with an updater costs one rescan.
    std::ignore = pluginManager->DiscoverPlugins(); // only to see a new install
}

Response PluginHandlers::handleExecutePluginAction(Request& r) {
    const std::string reference = r.Param("name");
    const std::string action = r.Param("action");
    // No repository fallback is passed here, unlike in handleExecutePlugin, so a short ID has to
    // match a plugin the manager already knows.
    auto resolved = plugin::ResolvePluginReference(*pluginManager, reference);
    if (!resolved) {
        return apiError(resolved.error().message());
    }
    const std::string& name = resolved->name;
    const std::string& version = resolved->version;
    ensurePluginInstalled(name, version, queryBool(r, "force_update"));
    // Starts as an empty object, not null, so an action without parameters still receives a map.
    base::Value actionConfig = base::Value::object();
    for (const auto& [key, value] : r.QueryParams) {
        // The reference and the action come from the route, so query parameters of those names are
        // left out. A repeated key keeps the value met first: "port=80" followed by "port=81"
        // passes 80.
        if (key == "action" || key == "name" || actionConfig.contains(key)) {
            continue;
        }
        actionConfig[key] = value;
    }
    auto executionID = pluginManager->ExecuteAction(name, version, action, actionConfig);
    if (!executionID) {
        return apiError("failed to execute plugin action: " + executionID.error().message());
    }
    base::json::SortedObject data;
    data.Set("execution_id", *executionID);
    data.Set("status", "started");
    return apiSuccess(data);
}

Response PluginHandlers::handleGetPluginStatus(Request& r) {
    // Splits the text into name and version without the reference lookup the other handlers use,
    // so short IDs are not resolved here.
    auto split = plugin::ParsePluginNameVersion(r.Param("name"));
    if (!split) {
        return apiError(split.error().message());
    }
    auto definition = pluginManager->GetPlugin(split->name, split->version);
    if (!definition) {
        return apiError("plugin not found: " + definition.error().message());
    }
    // Both lookups use the same name and version, and their different error prefixes tell the
    // client which one failed. The answer is sent only when both succeed, never with one half.
    auto info = pluginManager->GetPluginInfo(split->name, split->version);
    if (!info) {
        return apiError("plugin info not found: " + info.error().message());
    }
    base::json::SortedObject data;
    data.Set("info", recordWriter(*info));
    data.Set("plugin", recordWriter(**definition));
    return apiSuccess(data);
}

} // namespace dorvane::api
