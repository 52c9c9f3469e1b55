/*
 * Turns a directory of plugin archives into in-memory lookup tables and answers queries from them.
 * A scan in discover() loads each archive through loadDefinitionFromArchive(), sets aside those
 * that share an ID, and hands the finished tables to install(), which replaces the old ones in one
 * step. Lookups read the tables under a shared lock and hand out shared pointers or copies, so
 * results outlive the next scan. GetPlugin() scans only when its first lookup misses,
 * GetPluginByID() scans before each lookup, and GetPluginInfo() and ListPlugins() never scan.
 * Running actions is left to the runner member, which works against this same catalogue.
 */
#include "plugin/manager.hpp"

#include "archive/meta_yaml.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/hash.hpp"
#include "base/unique_fd.hpp"
#include "log/logger.hpp"
#include "models/ambiguous_id_error.hpp"
#include "plugin/definition.hpp"
#include "storage/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

namespace dorvane::plugin {

namespace {

constexpr std::size_t kIDLength = 12;
// 1 << 20 is 1,048,576 bytes, so an archive of 2.5 MiB takes at least three reads to hash, plus
// the one that returns 0 at the end.
constexpr std::size_t kHashBufferSize = 1 << 20;

// Uses the wall clock, not a steady one, so the value counts from the same epoch as file
// timestamps.
std::int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test has to come first: for a text shorter than the suffix the unsigned subtraction
    // would wrap round and substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Reads the descriptor that discovery already opened and hashed, from its
// current offset; the descriptor stays owned by the caller.
class DescriptorReader : public archive::Reader {
public:
    // Keeps a reference to the path, not a copy, so the string passed in must outlive the reader.
    DescriptorReader(int descriptor, const std::string& filePath)
        : fd(descriptor), path(filePath) {}

    base::Result<std::size_t> Read(std::span<char> buffer) override {
        // A read interrupted by a signal is repeated. A result of 0 is passed on as success and
        // means end of file.
        for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) {
                return base::PathError("read", path, errno);
            }
        }
    }

private:
    int fd;
    const std::string& path;
};

// Hashes from the current offset to the end of the file and leaves the offset there, so the caller
// must seek back before reading the content again.
base::Result<std::string> hashDescriptor(int fd, const std::string& path) {
    base::Sha256 sha;
    std::string buffer(kHashBufferSize, '\0');
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::PathError("read", path, errno);
        }
        if (n == 0) {
            break;
        }
        // Only the n bytes just read are hashed; the rest of the buffer may still hold data from
        // an earlier, longer read.
        sha.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return sha.HexDigest();
}

models::PluginInfo infoOf(const models::PluginDefinition& d) {
    return models::PluginInfo{d.ID, d.BaseInfo};
}

} // namespace

// The runner is given the baseDir member, not the parameter, which has been moved from by then.
// This relies on baseDir being declared before runner, since members are initialised in
// declaration order.
PluginManagerImpl::PluginManagerImpl(std::string expandedBaseDir,
                                     std::string pluginsDirectory,
                                     std::shared_ptr<archive::ArchiveExtractor> archiveExtractor,
                                     const archive::Limits& limits)
    : baseDir(std::move(expandedBaseDir)), pluginsDir(std::move(pluginsDirectory)),
      archiveLimits(limits), runner(*this, baseDir, std::move(archiveExtractor)) {}

PluginManagerImpl::~PluginManagerImpl() {
    // Waiting here, in the destructor body, means the workers finish while every member they may
    // use still exists.
    runner.WaitForBackgroundActions();
}

base::Result<std::shared_ptr<PluginManagerImpl>>
NewPluginManagerWithExtractor(const std::string& baseDir,
                              std::shared_ptr<archive::ArchiveExtractor> extractor,
                              const archive::Limits& limits) {
    auto expanded = base::ExpandPath(baseDir);
    if (!expanded) {
        log::Error("Failed to expand base directory path",
                   {{"base_dir", baseDir}, {"error", expanded.error()}});
        return base::Errorf("failed to expand base directory path: %w", expanded.error());
    }
    std::string pluginsDir = storage::Layout(*expanded).TemplatePluginsDir().string();
    if (auto made = base::MakeDirs(pluginsDir, 0700); !made) {
        log::Error("Failed to create plugins directory",
                   {{"directory", pluginsDir}, {"error", made.error()}});
        return base::Errorf("failed to create plugins directory %s: %w", pluginsDir, made.error());
    }
    auto manager =
        std::make_shared<PluginManagerImpl>(*expanded, pluginsDir, std::move(extractor), limits);
    // This fails only if the directory cannot be listed. An archive that cannot be loaded is
    // logged and skipped, so one broken plugin does not prevent the manager from being created.
    if (auto found = manager->discover(); !found) {
        log::Error("Failed to discover plugins", {{"error", found.error()}});
        return base::Errorf("failed to discover plugins: %w", found.error());
    }
    return manager;
}

std::shared_ptr<ActionRunner> PluginManagerImpl::Actions() {
    // An aliasing pointer: it points at the runner but shares ownership of the manager, so the
    // destructor cannot run while a caller holds it. shared_from_this() needs the manager to be
    // owned by a shared_ptr already and throws otherwise.
    return {shared_from_this(), &runner};
}

base::Result<std::string> PluginManagerImpl::ExecuteAction(const std::string& name,
                                                           const std::string& version,
                                                           const std::string& action,
                                                           const base::Value& configuration) {
    return runner.ExecuteAction(name, version, action, configuration);
}

void PluginManagerImpl::StopBackgroundActions(std::chrono::milliseconds grace) {
    runner.StopBackgroundActions(grace);
}

// All tables are replaced under one write lock, so a reader never sees an ID from one scan paired
// with a definition from another.
void PluginManagerImpl::install(Tables tables) {
    std::unique_lock lock(mu);
    plugins = std::move(tables.plugins);
    pluginInfos = std::move(tables.pluginInfos);
    pluginIDMap = std::move(tables.pluginIDMap);
    pluginDirs = std::move(tables.pluginDirs);
    collidingIDs = std::move(tables.collidingIDs);
    collidingKeys = std::move(tables.collidingKeys);
}

// Must be called without mu held, because it takes the lock itself, first shared and then
// exclusive. Scans are not serialised: two running at once each build their own tables, and the
// one that installs last stays.
base::Status PluginManagerImpl::discover() {
    log::Debug("Discovering plugins from tar.gz archives", {{"plugins_dir", pluginsDir}});
    Tables tables;

    auto entries = base::ListDir(pluginsDir);
    if (!entries) {
        // Empty tables are installed on failure, so later lookups do not answer from a directory
        // that can no longer be read.
        install(std::move(tables));
        return base::Errorf("failed to read plugins directory: %w", entries.error());
    }

    // Archives that are gone no longer need their digests.
    std::set<std::string> listed;
    for (const auto& entry : *entries) {
        // The path is built exactly as in the loading loop below, because the digest cache is
        // keyed by that string; a different spelling would drop entries still in use.
        listed.insert((base::fs::path(pluginsDir) / entry.name).string());
    }
    digests.Retain(listed);

    struct Loaded {
        std::string file;
        std::string path;
        PluginDefinitionPtr definition;
    };
    std::vector<Loaded> loaded;
    // Collisions can only be judged once every archive has been loaded, hence one pass that
    // collects and a second that fills the tables.
    std::map<std::string, std::vector<std::string>> filesByID;
    for (const auto& entry : *entries) {
        if (entry.isDir || !endsWith(entry.name, ".tar.gz")) {
            continue;
        }
        std::string path = (base::fs::path(pluginsDir) / entry.name).string();
        bool fromCache = false;
        auto definition = loadDefinitionFromArchive(path, fromCache);
        if (!definition) {
            // Reported when the archive is read; a rescan that finds it
            // unchanged only notes it.
            if (fromCache) {
                log::Debug("Skipping plugin archive that failed to load",
                           {{"archive", entry.name}, {"error", definition.error()}});
            } else {
                log::Warn("Failed to load plugin from archive",
                          {{"archive", entry.name}, {"error", definition.error()}});
            }
            continue;
        }
        filesByID[(*definition)->ID].push_back(entry.name);
        loaded.push_back({entry.name, std::move(path), std::move(*definition)});
    }

    // Archives sharing an ID cannot be told apart by it: none of them is
    // served, and lookups of their plugins explain why. The others are.
    std::map<std::string, std::string> previous;
    {
        std::shared_lock lock(mu);
        // The collisions of the last scan are copied so that one already reported is not logged as
        // an error again on each rescan.
        previous = collidingIDs;
    }
    for (auto& item : loaded) {
        const auto& d = *item.definition;
        const auto& files = filesByID[d.ID];
        std::string key = PluginKey(d.BaseInfo.Name, d.BaseInfo.PluginVersion);
        if (files.size() > 1) {
            // Joins the names for the message: files a, b and c give "a, b and c", and two files
            // give "a and b".
            std::string names = files.front();
            for (std::size_t i = 1; i < files.size(); ++i) {
                names += (i + 1 == files.size() ? " and " : ", ") + files[i];
            }
            std::string reason =
                base::Sprintf("plugin ID collision: %s is used by both %s", d.ID, names);
            // The second test covers this scan: the first archive of a colliding group logs the
            // error and records the ID, so the others in the group stay quiet.
            if (!previous.contains(d.ID) && !tables.collidingIDs.contains(d.ID)) {
                log::Error("Plugin archives share one plugin ID; none of them is served",
                           {{"plugin_id", d.ID}, {"archives", names}});
            }
            tables.collidingIDs[d.ID] = reason;
            // Recorded by key as well as by ID, so that a lookup by name and version can also
            // explain why the plugin is not served.
            tables.collidingKeys[key] = std::move(reason);
            continue;
        }
        tables.pluginIDMap[d.ID] = key;
        tables.pluginDirs[key] = item.path;
        tables.pluginInfos[key] = infoOf(d);
        // The move comes last because it empties item.definition. The object itself lives on in
        // the table, so the reference d stays valid.
        tables.plugins[key] = std::move(item.definition);
    }

    install(std::move(tables));
    return {};
}

// Returns the stored reason as an error, or nothing if the key is not part of a collision. It
// takes the read lock itself, so it must not be called with mu held.
std::optional<base::Error> PluginManagerImpl::collisionFor(const std::string& key) const {
    std::shared_lock lock(mu);
    if (auto it = collidingKeys.find(key); it != collidingKeys.end()) {
        return base::Error(it->second);
    }
    return std::nullopt;
}

// Works in three stages, each skipped when the cache allows: a stat alone settles an unchanged
// archive, a remembered digest saves the hashing, and otherwise the file is hashed and parsed.
// Failures to open, stat, hash or seek are not stored, so the next scan tries them again, whereas
// a failure to find or parse the metadata is remembered with the digest.
base::Result<PluginDefinitionPtr>
PluginManagerImpl::loadDefinitionFromArchive(const std::string& path, bool& fromCache) {
    // Unchanged since the last scan: the definition read then, or the reason
    // it could not be read, still holds.
    fromCache = false;
    // A failed stat is not reported here; control falls through to the open below, which gives the
    // error.
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
        if (auto cached = digests.Lookup(path, ArchiveIdentity::Of(st))) {
            if (cached->definition) {
                fromCache = true;
                return cached->definition;
            }
            if (cached->error) {
                fromCache = true;
                return *cached->error;
            }
        }
    }

    // Taken before the file is opened, so that the time handed to the cache marks the start of the
    // work and not its end.
    std::int64_t startedAt = nowNanos();
    base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return base::Errorf("failed to open archive: %w", base::PathError("open", path, errno));
    }
    // The identity is taken from the open file so that it describes the very
    // bytes hashed below, even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return base::Errorf("failed to open archive: %w", base::PathError("stat", path, errno));
    }
    auto identity = ArchiveIdentity::Of(st);

    std::string digest;
    // Looked up again because the open file may differ from the one the stat above described, and
    // another scan may have stored its digest since.
    if (auto cached = digests.Lookup(path, identity)) {
        digest = cached->digest;
    } else {
        auto hashed = hashDescriptor(file.get(), path);
        if (!hashed) {
            return base::Errorf("failed to compute archive hash: %w", hashed.error());
        }
        ++hashedArchives;
        digest = std::move(*hashed);
    }
    // Hashing leaves the offset at the end of the file; without this seek the reader below would
    // meet end of file at once.
    if (::lseek(file.get(), 0, SEEK_SET) < 0) {
        return base::Errorf("failed to compute archive hash: %w",
                            base::PathError("seek", path, errno));
    }

    DescriptorReader reader(file.get(), path);
    ++readArchives;
    auto meta = archive::FindMetaYAML(reader, archiveLimits);
    if (!meta) {
        digests.Store(path, {identity, digest, nullptr, meta.error()}, startedAt);
        return meta.error();
    }
    auto loaded = LoadDefinitionFromYAML(*meta);
    if (!loaded) {
        digests.Store(path, {identity, digest, nullptr, loaded.error()}, startedAt);
        return loaded.error();
    }
    // The ID comes from the archive's bytes, so renaming an archive keeps its ID and an exact copy
    // gets the same one, which discover() then treats as a collision.
    loaded->ID = digest.substr(0, kIDLength);
    auto definition = std::make_shared<const models::PluginDefinition>(std::move(*loaded));
    digests.Store(path, {identity, digest, definition, std::nullopt}, startedAt);
    return PluginDefinitionPtr(definition);
}

base::Result<std::vector<models::PluginInfo>> PluginManagerImpl::DiscoverPlugins() {
    DORVANE_TRY(discover());
    // The list is read under a separate lock, so if another scan has finished in between, its
    // tables are the ones returned.
    return ListPlugins();
}

// Returns copies, ordered by the text of the plugin key because the table is a sorted map.
std::vector<models::PluginInfo> PluginManagerImpl::ListPlugins() const {
    std::shared_lock lock(mu);
    std::vector<models::PluginInfo> list;
    list.reserve(pluginInfos.size());
    for (const auto& [key, info] : pluginInfos) {
        list.push_back(info);
    }
    return list;
}

// Returns null on a miss. The shared pointer is copied under the lock, so the definition stays
// valid after a later scan drops it from the table.
PluginDefinitionPtr PluginManagerImpl::findByKey(const std::string& key) const {
    std::shared_lock lock(mu);
    auto it = plugins.find(key);
    return it == plugins.end() ? nullptr : it->second;
}

base::Result<PluginDefinitionPtr> PluginManagerImpl::GetPlugin(const std::string& name,
                                                               const std::string& version) {
    std::string key = PluginKey(name, version);
    if (auto found = findByKey(key)) {
        return found;
    }
    // No lock is held at this point, as findByKey() has released its own; discover() needs the
    // write lock and would otherwise deadlock.
    DORVANE_TRY(discover());
    if (auto found = findByKey(key)) {
        return found;
    }
    // Asked only after the second miss, so a plugin that is served under this key takes precedence
    // over a collision recorded for the same key.
    if (auto collision = collisionFor(key)) {
        log::Error("Plugin archives collide",
                   {{"plugin_name", name}, {"plugin_version", version}, {"error", *collision}});
        return *collision;
    }
    auto err = base::Errorf("plugin %s pluginVersion %s not found", name, version);
    log::Error("Plugin not found",
               {{"plugin_name", name}, {"plugin_version", version}, {"error", err}});
    return err;
}

base::Result<PluginDefinitionPtr> PluginManagerImpl::GetPluginByID(const std::string& prefix) {
    DORVANE_TRY(discover());

    std::vector<PluginDefinitionPtr> matches;
    models::AmbiguousIDError ambiguous{prefix, {}};
    {
        std::shared_lock lock(mu);
        // The map is ordered, so every ID starting with `prefix` follows the first one.
        for (auto it = pluginIDMap.lower_bound(prefix);
             it != pluginIDMap.end() && it->first.starts_with(prefix);
             ++it) {
            auto definition = plugins.find(it->second);
            if (definition == plugins.end()) {
                continue;
            }
            const auto& d = *definition->second;
            std::string label = d.BaseInfo.Name;
            if (auto info = pluginInfos.find(PluginKey(d.BaseInfo.Name, d.BaseInfo.PluginVersion));
                info != pluginInfos.end()) {
                // The label is what a user sees when the prefix is ambiguous: the display name, or
                // the plain name if that is empty.
                label = info->second.BaseInfo.DisplayName.empty()
                            ? info->second.BaseInfo.Name
                            : info->second.BaseInfo.DisplayName;
            }
            ambiguous.Matches.push_back({d.ID, std::move(label), "plugin"});
            matches.push_back(definition->second);
        }
        // Collisions are consulted only when nothing served matches, and only the first colliding
        // ID with this prefix is reported.
        if (matches.empty()) {
            if (auto it = collidingIDs.lower_bound(prefix);
                it != collidingIDs.end() && it->first.starts_with(prefix)) {
                auto err = base::Error(it->second);
                log::Error("Plugin archives collide", {{"plugin_id", prefix}, {"error", err}});
                return err;
            }
        }
    }
    if (matches.size() == 1) {
        // The lock is already released here; matches holds shared pointers, so a scan running now
        // cannot invalidate them.
        return matches.front();
    }
    if (matches.size() > 1) {
        return models::MakeAmbiguousIDError(std::move(ambiguous));
    }
    auto err = base::Errorf("plugin with ID %s not found", prefix);
    log::Error("Plugin with ID not found", {{"plugin_id", prefix}, {"error", err}});
    return err;
}

base::Result<models::PluginInfo>
PluginManagerImpl::GetPluginInfo(const std::string& name, const std::string& version) const {
    std::string key = PluginKey(name, version);
    std::shared_lock lock(mu);
    auto it = pluginInfos.find(key);
    if (it == pluginInfos.end()) {
        // Looks in the table directly instead of calling collisionFor(), which would lock mu a
        // second time on the same thread; a shared_mutex does not allow that.
        if (auto collision = collidingKeys.find(key); collision != collidingKeys.end()) {
            return base::Error(collision->second);
        }
        return base::Errorf("plugin info not found: %s", key);
    }
    return it->second;
}

base::Result<PluginDefinitionPtr> PluginManagerImpl::FindPluginByIDPrefix(
    const std::string& prefix, const std::string& repoBaseDir, RepoOperations& repo, bool force) {
    auto items = repo.LoadRepoItemsFromCache(repoBaseDir);
    if (!items) {
        return base::Errorf("failed to load repo items: %w", items.error());
    }
    // Points into items, which must therefore stay alive and unchanged until the last use of match
    // below.
    const models::RepoItem* match = nullptr;
    for (const auto& item : *items) {
        // The first plugin whose checksum has the prefix wins, even if later items match too;
        // ambiguity is only checked among installed plugins, in GetPluginByID().
        if (item.Kind == "plugin" && item.Checksum.starts_with(prefix)) {
            match = &item;
            break;
        }
    }
    if (match == nullptr) {
        return base::Errorf("plugin with ID prefix %s not found in repos", prefix);
    }
    log::Info(
        "Downloading plugin by ID prefix",
        {{"prefix", prefix}, {"name", match->Name}, {"plugin_version", match->PluginVersion}});
    if (auto ensured =
            repo.EnsureItemExists(match->Name, match->PluginVersion, "plugin", repoBaseDir, force);
        !ensured) {
        return base::Errorf("failed to download plugin: %w", ensured.error());
    }
    // GetPluginByID rescans anyway; this one only mirrors the install step's
    // own refresh, and its outcome is reported by the lookup below.
    std::ignore = discover();
    auto found = GetPluginByID(prefix);
    if (!found) {
        return base::Errorf("plugin downloaded but still not found: %w", found.error());
    }
    return found;
}

std::string PluginManagerImpl::getPluginArchivePath(const std::string& name,
                                                    const std::string& version) const {
    std::string key = PluginKey(name, version);
    {
        std::shared_lock lock(mu);
        if (auto it = pluginDirs.find(key); it != pluginDirs.end()) {
            return it->second;
        }
    }
    // Reached when the last scan recorded no archive for the key, which includes plugins left out
    // for a collision. The path is only composed, not checked, so the file may not exist.
    return (base::fs::path(pluginsDir) / base::Sprintf("%s-%s.tar.gz", name, version)).string();
}

} // namespace dorvane::plugin
