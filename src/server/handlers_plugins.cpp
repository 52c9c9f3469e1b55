// Plugin, template and repository endpoints.

#include "base/files.hpp"
#include "base/format.hpp"
#include "log/logger.hpp"
#include "models/ambiguous_id_error.hpp"
#include "models/codec.hpp"
#include "plugin/definition.hpp"
#include "repo/repo_config.hpp"
#include "server/request_bodies.hpp"
#include "server/response.hpp"
#include "server/server.hpp"
#include "server/validators.hpp"
#include "template/installed.hpp"

namespace dorvane::server {

namespace {

// The template and repository handlers answer with this when `templateUpdater` is null; the plugin
// handlers carry on without the updater instead.
constexpr std::string_view kNoUpdater = "template updater is not configured";

// 1 to 12 hexadecimal digits, either case: an ID (or checksum) prefix.
bool isShortID(std::string_view text) {
    // The test looks at the form alone: a plugin named "cafe" passes and is then looked up as an
    // ID, while "nginx" fails at its first letter and takes the name path. Empty text is refused
    // because it would be a prefix of everything.
    if (text.empty() || text.size() > 12) {
        return false;
    }
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

// The returned writer holds `sources` by reference, so the list must stay alive until the writer
// has run.
DataWriter sourcesWriter(const std::vector<repo::RepoSource>& sources) {
    return [&sources](base::json::Writer& w) {
        w.BeginArray();
        for (const auto& s : sources) {
            repo::WriteJSON(w, s);
        }
        w.EndArray();
    };
}

} // namespace

Response Server::handleListPlugins(Request&) {
    const auto plugins = pluginManager->ListPlugins();
    base::json::SortedObject data;
    data.Set("plugins", listWriter(plugins));
    data.Set("total", static_cast<std::int64_t>(plugins.size()));
    return apiSuccess(data);
}

Response Server::handleGetPlugin(Request& r) {
    const std::string name = r.Param("name");
    // Text that passes isShortID is looked up as an ID only. When that fails the request fails,
    // without trying the same text as a name.
    if (isShortID(name)) {
        auto definition = pluginManager->GetPluginByID(name);
        if (!definition) {
            return lookupError(definition.error(), "plugin not found: ");
        }
        return apiSuccess(recordWriter(**definition));
    }
    auto split = plugin::ParsePluginNameVersion(name);
    if (!split) {
        return apiError(split.error().message());
    }
    auto definition = pluginManager->GetPlugin(split->name, split->version);
    if (!definition) {
        return apiError("plugin not found: " + definition.error().message());
    }
    return apiSuccess(recordWriter(**definition));
}

// Resolves the reference in the path to a name and version, tries to have that plugin installed,
// then creates a task for it. The answer carries the task ID with the status "created"; the
// handler itself makes no call to execute the task.
Response Server::handleExecutePlugin(Request& r) {
    ExecutePluginRequest body;
    if (auto bound = decodeRequest(r, body); !bound) {
        return apiError(bound.error().message());
    }
    const std::string reference = r.Param("name");
    std::string name;
    std::string version;
    if (isShortID(reference)) {
        auto definition = pluginManager->GetPluginByID(reference);
        if (!definition) {
            // An ambiguous prefix ends the request at once, since searching the repositories would
            // not settle which local plugin was meant. Other lookup failures go on to the
            // repository search, provided there is an updater.
            if (definition.error().Is<models::AmbiguousIDError>()) {
                return apiError(definition.error().message());
            }
            if (!templateUpdater) {
                return apiError("plugin not found: " + definition.error().message());
            }
            // The result goes back into `definition`, so the lines after this block read the name
            // and version in the same way whether the plugin was known locally or found through
            // the updater.
            definition = pluginManager->FindPluginByIDPrefix(
                reference, baseDir(), *templateUpdater, body.ForceUpdate);
            if (!definition) {
                return apiError("plugin not found: " + definition.error().message());
            }
        }
        name = (*definition)->BaseInfo.Name;
        version = (*definition)->BaseInfo.PluginVersion;
    } else {
        auto split = plugin::ParsePluginNameVersion(reference);
        if (!split) {
            return apiError(split.error().message());
        }
        name = split->name;
        version = split->version;
    }
    // This call returns nothing, so a failed install does not stop the request; a failure to
    // create the task does.
    ensurePluginInstalled(name, version, body.ForceUpdate);
    auto task = taskManager->CreateTaskFromPlugin(name, version, body.Action, body.Config);
    if (!task) {
        // The log keeps the reference as the client sent it, which may be an ID prefix and not a
        // plugin name.
        log::Error("Failed to create task for plugin execution",
                   {{"plugin_name", reference}, {"action", body.Action}, {"error", task.error()}});
        return apiError("failed to create task: " + task.error().message());
    }
    base::json::SortedObject data;
    data.Set("status", "created");
    data.Set("task_id", task->ID);
    return apiSuccess(data);
}

// Installs the plugin from the repositories when it is missing (a failure is
// only logged: a plugin already here may still run), then rescans so that a
// new install is seen.
void Server::ensurePluginInstalled(const std::string& name,
                                   const std::string& version,
                                   bool force) {
    // Without an updater neither the install nor the rescan takes place, and the plugin manager
    // goes on with the definitions it already has.
    if (!templateUpdater) {
        return;
    }
    if (auto ensured = templateUpdater->EnsureItemExists(name, version, "plugin", baseDir(), force);
        !ensured) {
        log::Warn("Failed to ensure plugin exists, will try to proceed anyway",
                  {{"plugin", name}, {"plugin_version", version}, {"error", ensured.error()}});
    }
    std::ignore = pluginManager->DiscoverPlugins(); // only to see a new install
}

// Starts the action directly through the plugin manager, without making a task as
// handleExecutePlugin does, and answers with an execution ID. Its inputs come from the path and
// the query string, not from a body. An ID prefix has to match a plugin the manager already knows,
// because the repositories are not searched for it here.
Response Server::handleExecutePluginAction(Request& r) {
    const std::string reference = r.Param("name");
    const std::string action = r.Param("action");
    std::string name;
    std::string version;
    if (isShortID(reference)) {
        auto definition = pluginManager->GetPluginByID(reference);
        if (!definition) {
            return lookupError(definition.error(), "plugin not found: ");
        }
        name = (*definition)->BaseInfo.Name;
        version = (*definition)->BaseInfo.PluginVersion;
    } else {
        auto split = plugin::ParsePluginNameVersion(reference);
        if (!split) {
            return apiError(split.error().message());
        }
        name = split->name;
        version = split->version;
    }
    ensurePluginInstalled(name, version, queryBool(r, "force_update"));
    base::Value actionConfig = base::Value::object();
    for (const auto& [key, value] : r.QueryParams) {
        // `action` and `name` are held back because the path supplies them. Should a key come up
        // twice, the value met first stays. The remaining parameters become config entries under
        // their own names.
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

// Takes a name reference only. There is no ID branch as in handleGetPlugin, so a short hexadecimal
// text is parsed as a name here.
Response Server::handleGetPluginStatus(Request& r) {
    auto split = plugin::ParsePluginNameVersion(r.Param("name"));
    if (!split) {
        return apiError(split.error().message());
    }
    auto definition = pluginManager->GetPlugin(split->name, split->version);
    if (!definition) {
        return apiError("plugin not found: " + definition.error().message());
    }
    // Asked for after the definition, so that an unknown plugin and a known one without readable
    // info give different messages.
    auto info = pluginManager->GetPluginInfo(split->name, split->version);
    if (!info) {
        return apiError("plugin info not found: " + info.error().message());
    }
    base::json::SortedObject data;
    data.Set("info", recordWriter(*info));
    data.Set("plugin", recordWriter(**definition));
    return apiSuccess(data);
}

Response Server::handleTemplateUpdate(Request&) {
    if (!templateUpdater) {
        return apiError(kNoUpdater);
    }
    const std::string confPath = templateUpdater->GetRepoConfPath();
    // A failed check of the repository config ends the request before the updater is asked to
    // change anything.
    if (auto exists = repo::CheckRepoConfExists(confPath); !exists) {
        return apiError(exists.error().message());
    }
    auto result = templateUpdater->Update(confPath, baseDir());
    if (!result) {
        return apiError(result.error().message());
    }
    // Added 0 with Updated 2 is enough for a rescan; with both at 0 the known definitions are left
    // as they are.
    if (result->Added > 0 || result->Updated > 0) {
        std::ignore = pluginManager->DiscoverPlugins(); // only to see new installs
    }
    return apiSuccess(recordWriter(*result));
}

// Resolves the identifier to a name and version, makes sure that plugin is installed, rescans, and
// then consults the cached repository list to report the checksum. If that last load fails the
// client gets an error although the install has already succeeded, which is why the message says
// that the template was pulled.
Response Server::handleTemplatePull(Request& r) {
    if (!templateUpdater) {
        return apiError(kNoUpdater);
    }
    PullRequest body;
    if (auto bound = decodeRequest(r, body); !bound) {
        return apiError(bound.error().message());
    }
    const std::string base = baseDir();
    std::string name;
    std::string version;
    if (isShortID(body.Identifier)) {
        auto items = templateUpdater->LoadRepoItemsFromCache(base);
        if (!items) {
            return apiError("failed to load repo items: " + items.error().message());
        }
        // Points into `items`, which lives only in this block, so the name and version are copied
        // out before the block ends.
        const models::RepoItem* found = nullptr;
        for (const auto& item : *items) {
            // The first plugin in list order whose checksum begins with the identifier is taken.
            // With checksums starting "ab12" and "ab34", the identifier "ab" picks whichever is
            // listed first.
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
    // Loaded afresh because the earlier list exists only on the ID path and was read before the
    // pull.
    auto items = templateUpdater->LoadRepoItemsFromCache(base);
    if (!items) {
        return apiError("template pulled but failed to get checksum: " + items.error().message());
    }
    // Stays empty when no plugin entry has this name and version; the request still succeeds, with
    // an empty `sha256`.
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

Response Server::handleSearchTemplates(Request& r) {
    if (!templateUpdater) {
        return apiError(kNoUpdater);
    }
    auto items = templateUpdater->SearchTemplates(
        templateUpdater->GetRepoConfPath(), baseDir(), r.Query("q"));
    if (!items) {
        return apiError("failed to search templates: " + items.error().message());
    }
    return apiSuccess(listWriter(*items));
}

Response Server::handleGetInstalledTemplates(Request&) {
    if (!templateUpdater) {
        return apiError(kNoUpdater);
    }
    // The answer is built from the digest directory below the storage directory; the plugin
    // manager is not asked.
    const auto items = templates::InstalledTemplatesFromDigest(std::filesystem::path(baseDir()) /
                                                               "template" / "digest");
    return apiSuccess(listWriter(items));
}

Response Server::handleListRepos(Request&) {
    if (!templateUpdater) {
        return apiError(kNoUpdater);
    }
    // Held for a plain read too, so that it cannot fall into the middle of a save by an add,
    // update or delete request.
    std::lock_guard lock(repoMu);
    auto list = repo::ParseRepoConfig(templateUpdater->GetRepoConfPath());
    if (!list) {
        return apiError("failed to parse repo config: " + list.error().message());
    }
    return apiSuccess(sourcesWriter(list->Sources));
}

Response Server::handleAddRepo(Request& r) {
    if (!templateUpdater) {
        return apiError(kNoUpdater);
    }
    repo::RepoSource source;
    if (auto bound = decodeRequest(r, source); !bound) {
        return apiError(bound.error().message());
    }
    if (source.ID.empty() || source.BaseURL.empty()) {
        return apiError("id and baseurl are required");
    }
    if (!isSafeID(source.ID)) {
        return apiError("invalid repo ID");
    }
    // Taken once the body has passed its checks, then held to the end so that the duplicate test,
    // the append and the save work on the same list. Without it, two adds at once could each save
    // a list that lacks the other's entry.
    std::lock_guard lock(repoMu);
    const std::string path = templateUpdater->GetRepoConfPath();
    repo::RepoConfig list;
    // Only a clear NotFound lets the list start empty, which is how the first repository can be
    // added before there is a config file. After any other Stat failure the file is still parsed,
    // and a parse error ends the request, so a file that cannot be read is not replaced by a list
    // of one entry.
    if (auto exists = base::Stat(path); exists || !exists.error().Is<base::NotFound>()) {
        auto parsed = repo::ParseRepoConfig(path);
        if (!parsed) {
            return apiError("failed to parse repo config: " + parsed.error().message());
        }
        list = std::move(*parsed);
    }
    for (const auto& existing : list.Sources) {
        if (existing.ID == source.ID) {
            return apiError("repo with this id already exists");
        }
    }
    list.Sources.push_back(source);
    if (auto saved = repo::SaveRepoConfig(path, list); !saved) {
        return apiError("failed to save repo config: " + saved.error().message());
    }
    return apiSuccess([&source](base::json::Writer& w) { repo::WriteJSON(w, source); });
}

Response Server::handleUpdateRepo(Request& r) {
    if (!templateUpdater) {
        return apiError(kNoUpdater);
    }
    const std::string id = r.Param("id");
    if (!isSafeID(id)) {
        return apiError("invalid repo ID");
    }
    repo::RepoSource body;
    if (auto bound = decodeRequest(r, body); !bound) {
        return apiError(bound.error().message());
    }
    std::lock_guard lock(repoMu);
    const std::string path = templateUpdater->GetRepoConfPath();
    auto list = repo::ParseRepoConfig(path);
    if (!list) {
        return apiError("failed to parse repo config: " + list.error().message());
    }
    // Points into `list->Sources`, so nothing may be added to or removed from that vector while
    // `target` is in use.
    repo::RepoSource* target = nullptr;
    for (auto& source : list->Sources) {
        if (source.ID == id) {
            target = &source;
            break;
        }
    }
    if (target == nullptr) {
        return apiError("repo not found");
    }
    // An empty name or base URL means "leave as it is", so neither can be cleared through this
    // handler. `Enabled` has no such rule and is overwritten on each update with what the decoded
    // body holds. An ID in the body is not used; the one in the path selects the entry.
    if (!body.Name.empty()) {
        target->Name = body.Name;
    }
    if (!body.BaseURL.empty()) {
        target->BaseURL = body.BaseURL;
    }
    target->Enabled = body.Enabled;
    if (auto saved = repo::SaveRepoConfig(path, *list); !saved) {
        return apiError("failed to save repo config: " + saved.error().message());
    }
    // Copied because `target` points into the local `list`; the writer then carries its own copy
    // and depends on neither.
    const repo::RepoSource stored = *target;
    return apiSuccess([stored](base::json::Writer& w) { repo::WriteJSON(w, stored); });
}

Response Server::handleDeleteRepo(Request& r) {
    if (!templateUpdater) {
        return apiError(kNoUpdater);
    }
    const std::string id = r.Param("id");
    if (!isSafeID(id)) {
        return apiError("invalid repo ID");
    }
    std::lock_guard lock(repoMu);
    const std::string path = templateUpdater->GetRepoConfPath();
    auto list = repo::ParseRepoConfig(path);
    if (!list) {
        return apiError("failed to parse repo config: " + list.error().message());
    }
    const auto before = list->Sources.size();
    // Removes every entry with this ID, not just the first. Comparing the sizes afterwards tells a
    // removal from a miss, so an unknown ID never causes the file to be rewritten.
    std::erase_if(list->Sources, [&id](const repo::RepoSource& s) { return s.ID == id; });
    if (list->Sources.size() == before) {
        return apiError("repo not found");
    }
    if (auto saved = repo::SaveRepoConfig(path, *list); !saved) {
        return apiError("failed to save repo config: " + saved.error().message());
    }
    return apiSuccess();
}

} // namespace dorvane::server
