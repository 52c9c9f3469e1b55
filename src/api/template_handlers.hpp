#pragma once

// The template endpoints under /api/v1/template and /api/v1/templates. They
// serve the template updater; after an install the plugin manager rescans so
// that the new plugins are seen.

#include "http/request.hpp"

#include <memory>
#include <string>

namespace dorvane::plugin {
class PluginManager;
}
namespace dorvane::templates {
class TemplateUpdater;
}

namespace dorvane::api {

class TemplateHandlers {
public:
    // `templateUpdater` may be null: every endpoint then answers kNoUpdater.
    // `baseDir` is the storage directory, already expanded.
    TemplateHandlers(std::shared_ptr<templates::TemplateUpdater> templateUpdater,
                     std::shared_ptr<plugin::PluginManager> pluginManager,
                     std::string baseDir);

    http::Response handleTemplateUpdate(http::Request& r);
    http::Response handleTemplatePull(http::Request& r);
    http::Response handleSearchTemplates(http::Request& r);
    http::Response handleGetInstalledTemplates(http::Request& r);

private:
    std::shared_ptr<templates::TemplateUpdater> templateUpdater;
    std::shared_ptr<plugin::PluginManager> pluginManager;
    std::string baseDir;
};

} // namespace dorvane::api
