#pragma once

// The plugin catalogue: plugins are the *.tar.gz archives in
// <base>/template/plugins, each identified by the first 12 hex digits of the
// archive's SHA-256. Every discovery rebuilds the tables from the directory;
// the digest cache spares unchanged archives from being read again, those
// that failed to load included. Archives sharing one ID (a copied archive)
// are left out, and lookups of their plugins fail naming the archives; the
// other plugins are served as usual.
//
// Locking: `mu` guards the tables only. A discovery builds new tables
// without it and swaps them in under the write lock; lookups copy what they
// need under the read lock and release it before a rescan. No lock is held
// while an action runs. Actions run through the catalogue's ActionRunner.

#include "archive/extract.hpp"
#include "plugin/action_runner.hpp"
#include "plugin/digest_cache.hpp"
#include "plugin/interfaces.hpp"

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace dorvane::plugin {

class PluginManagerImpl : public PluginManager,
                          public std::enable_shared_from_this<PluginManagerImpl> {
public:
    // Use NewPluginManagerWithExtractor, which also runs the first discovery.
    PluginManagerImpl(std::string baseDir,
                      std::string pluginsDir,
                      std::shared_ptr<archive::ArchiveExtractor> extractor,
                      const archive::Limits& limits = {});
    ~PluginManagerImpl() override;

    [[nodiscard]] base::Result<std::vector<models::PluginInfo>> DiscoverPlugins() override;
    [[nodiscard]] base::Result<std::string>
    ExecuteAction(const std::string& name,
                  const std::string& version,
                  const std::string& action,
                  const base::Value& configuration) override;
    [[nodiscard]] base::Result<PluginDefinitionPtr> FindPluginByIDPrefix(const std::string& prefix,
                                                                         const std::string& baseDir,
                                                                         RepoOperations& repo,
                                                                         bool force) override;
    [[nodiscard]] base::Result<PluginDefinitionPtr> GetPlugin(const std::string& name,
                                                              const std::string& version) override;
    [[nodiscard]] base::Result<PluginDefinitionPtr>
    GetPluginByID(const std::string& prefix) override;
    [[nodiscard]] base::Result<models::PluginInfo>
    GetPluginInfo(const std::string& name, const std::string& version) const override;
    std::vector<models::PluginInfo> ListPlugins() const override;
    std::shared_ptr<ActionRunner> Actions() override;

    // The archive recorded for the plugin, else <plugins>/<name>-<version>.tar.gz.
    std::string getPluginArchivePath(const std::string& name, const std::string& version) const;

    const std::string& BaseDir() const { return baseDir; }
    const std::string& PluginsDir() const { return pluginsDir; }

    // Archives whose SHA-256 was computed rather than taken from the digest
    // cache, since construction. For tests and benchmarks.
    std::size_t HashedArchiveCount() const { return hashedArchives.load(); }
    // Archives inflated to read their meta.yaml, since construction.
    std::size_t ReadArchiveCount() const { return readArchives.load(); }

    void StopBackgroundActions(std::chrono::milliseconds grace) override;

private:
    friend base::Result<std::shared_ptr<PluginManagerImpl>>
    NewPluginManagerWithExtractor(const std::string& baseDir,
                                  std::shared_ptr<archive::ArchiveExtractor> extractor,
                                  const archive::Limits& limits);

    struct Tables {
        std::map<std::string, PluginDefinitionPtr> plugins;
        std::map<std::string, models::PluginInfo> pluginInfos;
        std::map<std::string, std::string> pluginIDMap;
        std::map<std::string, std::string> pluginDirs;
        std::map<std::string, std::string> collidingIDs;  // ID -> why it is not served
        std::map<std::string, std::string> collidingKeys; // name-version -> the same
    };

    [[nodiscard]] base::Status discover();
    void install(Tables tables);
    // `fromCache` tells whether the outcome was remembered from an earlier scan.
    [[nodiscard]] base::Result<PluginDefinitionPtr>
    loadDefinitionFromArchive(const std::string& path, bool& fromCache);
    PluginDefinitionPtr findByKey(const std::string& key) const;
    std::optional<base::Error> collisionFor(const std::string& key) const;

    std::string baseDir;
    std::string pluginsDir;
    std::map<std::string, PluginDefinitionPtr> plugins;
    std::map<std::string, models::PluginInfo> pluginInfos;
    std::map<std::string, std::string> pluginIDMap;
    std::map<std::string, std::string> pluginDirs;
    std::map<std::string, std::string> collidingIDs;
    std::map<std::string, std::string> collidingKeys;
    mutable std::shared_mutex mu;
    archive::Limits archiveLimits;

    DigestCache digests;
    std::atomic<std::size_t> hashedArchives{0};
    std::atomic<std::size_t> readArchives{0};

    // Declared last: its background workers use the members above.
    ActionRunner runner;
};

// Expands `baseDir` ("~/" and relative paths), creates its plugins directory
// (mode 0700) and runs a first discovery, which must succeed. meta.yaml is
// read from each archive within `limits`; `extractor` applies its own when
// a plugin is unpacked for a run.
[[nodiscard]] base::Result<std::shared_ptr<PluginManagerImpl>>
NewPluginManagerWithExtractor(const std::string& baseDir,
                              std::shared_ptr<archive::ArchiveExtractor> extractor,
                              const archive::Limits& limits = {});

} // namespace dorvane::plugin
