#pragma once

// The plugin endpoints under /api/v1/plugins. They serve the plugin manager;
// running a plugin creates a task through the task manager, and a plugin
// missing here is installed through the template updater when there is one.

#include "http/request.hpp"

#include <memory>
#include <string>

namespace dorvane::plugin {
class PluginManager;
}
namespace dorvane::task {
class TaskManager;
}
namespace dorvane::templates {
class TemplateUpdater;
}

namespace dorvane::api {

class PluginHandlers {
public:
    // `templateUpdater` may be null. `baseDir` is the storage directory,
    // already expanded.
    PluginHandlers(std::shared_ptr<plugin::PluginManager> pluginManager,
                   std::shared_ptr<task::TaskManager> taskManager,
                   std::shared_ptr<templates::TemplateUpdater> templateUpdater,
                   std::string baseDir);

    http::Response handleListPlugins(http::Request& r);
    http::Response handleGetPlugin(http::Request& r);
    http::Response handleExecutePlugin(http::Request& r);
    http::Response handleExecutePluginAction(http::Request& r);
    http::Response handleGetPluginStatus(http::Request& r);

private:
    void ensurePluginInstalled(const std::string& name, const std::string& version, bool force);

    std::shared_ptr<plugin::PluginManager> pluginManager;
    std::shared_ptr<task::TaskManager> taskManager;
    std::shared_ptr<templates::TemplateUpdater> templateUpdater;
    std::string baseDir;
};

} // namespace dorvane::api
