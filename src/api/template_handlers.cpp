/*
 * Answers the template endpoints by handing the work to the shared updater and turning its results
 * or errors into API responses. Update and pull can change what is installed, so both end in a
 * plugin rescan; search and the installed list only report. Each handler returns at the first
 * failing step, which makes the order of steps matter: an error after the install does not undo
 * it.
 */
#include "api/template_handlers.hpp"

#include "api/answers.hpp"
#include "api/request_bodies.hpp"
#include "api/validators.hpp"
#include "base/json.hpp"
#include "http/response.hpp"
#include "models/codec.hpp"
#include "plugin/definition.hpp"
#include "plugin/interfaces.hpp"
#include "plugin/reference.hpp"
#include "repo/repo_config.hpp"
#include "storage/layout.hpp"
#include "template/installed.hpp"
#include "template/updater.hpp"

#include <filesystem>

namespace dorvane::api {

// `plugins` must not be null when an updater is given: update and pull call it without a check.
TemplateHandlers::TemplateHandlers(std::shared_ptr<templates::TemplateUpdater> updater,
                                   std::shared_ptr<plugin::PluginManager> plugins,
                                   std::string storageDir)
    : templateUpdater(std::move(updater)), pluginManager(std::move(plugins)),
      baseDir(std::move(storageDir)) {}

Response TemplateHandlers::handleTemplateUpdate(Request&) {
    if (!templateUpdater) {
        return apiError(kNoUpdater);
    }
    const std::string confPath = templateUpdater->GetRepoConfPath();
    if (auto exists = repo::CheckRepoConfExists(confPath); !exists) {
        return apiError(exists.error().message());
    }
    auto result = templateUpdater->Update(confPath, baseDir);
    if (!result) {
        return apiError(result.error().message());
    }
    // A run that changed nothing skips the rescan. The rescan's own result is dropped, so the
    // counts are still reported as a success if it fails.
    if (result->Added > 0 || result->Updated > 0) {
        std::ignore = pluginManager->DiscoverPlugins(); // only to see new installs
    }
    return apiSuccess(recordWriter(*result));
}

Response TemplateHandlers::handleTemplatePull(Request& r) {
    if (!templateUpdater) {
        return apiError(kNoUpdater);
    }
    PullRequest body;
    // The error already carries its prefix, so it goes out as is: a blank body gives "invalid
    // request: EOF".
    if (auto bound = decodeRequest(r, body); !bound) {
        return apiError(bound.error().message());
    }
    const std::string base = baseDir;
    std::string name;
    std::string version;
    // A short ID is matched as a prefix of a plugin's checksum in the cached list; other
    // identifiers are split into name and version without reading the cache.
    if (plugin::IsShortID(body.Identifier)) {
        auto items = templateUpdater->LoadRepoItemsFromCache(base);
        if (!items) {
            return apiError("failed to load repo items: " + items.error().message());
        }
        // Points into `items`, which ends with this branch, so name and version are copied out
        // before then. If several checksums share the prefix, the first in list order wins.
        const models::RepoItem* found = nullptr;
        for (const auto& item : *items) {
            if (item.Kind == "plugin" && item.Checksum.starts_with(body.Identifier)) {
                found = &item;
                break;
            }
        }
        if (found == nullptr) {
            return apiError("template not found: " + body.Identifier);
        }
        name = found->Name;
        version = found->PluginVersion;
    } else {
        auto split = plugin::ParsePluginNameVersion(body.Identifier);
        if (!split) {
            return apiError("template not found");
        }
        name = split->name;
        version = split->version;
    }
    if (auto ensured = templateUpdater->EnsureItemExists(name, version, "plugin", base, body.Force);
        !ensured) {
        return apiError("failed to pull template: " + ensured.error().message());
    }
    // The archive may be new or may have replaced other bytes of the same
    // version: rescan so lookups by name stop answering the old definition.
    std::ignore = pluginManager->DiscoverPlugins();
    // The install is done by now, so a failure here means only that the checksum could not be
    // looked up.
    auto items = templateUpdater->LoadRepoItemsFromCache(base);
    if (!items) {
        return apiError("template pulled but failed to get checksum: " + items.error().message());
    }
    // Stays empty when no cached item matches name, version and kind; the answer is then still a
    // success, with an empty "sha256".
    std::string checksum;
    for (const auto& item : *items) {
        if (item.Name == name && item.PluginVersion == version && item.Kind == "plugin") {
            checksum = item.Checksum;
            break;
        }
    }
    base::json::SortedObject data;
    data.Set("sha256", checksum);
    return apiSuccess(data);
}

Response TemplateHandlers::handleSearchTemplates(Request& r) {
    if (!templateUpdater) {
        return apiError(kNoUpdater);
    }
    auto items =
        templateUpdater->SearchTemplates(templateUpdater->GetRepoConfPath(), baseDir, r.Query("q"));
    if (!items) {
        return apiError("failed to search templates: " + items.error().message());
    }
    return apiSuccess(listWriter(*items));
}

Response TemplateHandlers::handleGetInstalledTemplates(Request&) {
    if (!templateUpdater) {
        return apiError(kNoUpdater);
    }
    // Built from the digest under the storage directory, not by asking the updater, though a
    // missing updater still ends the request above.
    const auto items =
        templates::InstalledTemplatesFromDigest(storage::Layout(baseDir).TemplateDigest());
    return apiSuccess(listWriter(items));
}

} // namespace dorvane::api
