#pragma once

// The template updater: keeps the metadata cache of the enabled repository
// sources (Update), serves the merged catalogue and its search from that
// cache, and installs plugins and scenarios on demand with checksum
// verification (EnsureItemExists), recording them in the digest.
//
// It holds no lock: concurrent updates and installations race on the cache
// files, installed files and the digest, and the last writer wins. Every file
// is replaced through one rename, so no reader ever sees a partly written one.

#include "base/error.hpp"
#include "models/repo.hpp"
#include "plugin/interfaces.hpp"
#include "repo/repo_config.hpp"
#include "repo/source_client.hpp"
#include "template/installed.hpp"
#include "template/metadata_cache.hpp"

#include <memory>
#include <string>
#include <vector>

namespace dorvane::templates {

class TemplateUpdater : public plugin::RepoOperations {
public:
    TemplateUpdater(std::shared_ptr<const repo::RepoClient> repoClient,
                    std::shared_ptr<const repo::RepoConfigProvider> provider);

    // Fetches the metadata of every enabled source of the repository list at
    // `confPath` once, writes each answer to its cache file and reports the
    // distinct item names. A source with gpgcheck on also has its detached
    // signature fetched and checked against its key files before the
    // metadata is decoded; a missing or failing signature fails that source
    // ("signature verification failed for repository <id>: <why>"), and its
    // cache records that the metadata was verified. Fails only for an unreadable list, no enabled
    // source or an uncreatable cache directory; failing sources show up in
    // `warnings` and `sources`, and when all fail no cache file is written.
    [[nodiscard]] base::Result<models::TemplateUpdateResult> Update(const std::string& confPath,
                                                                    const std::string& baseDir);

    // The merged catalogue: the cached items of the enabled sources in
    // configuration order, the first item of each name and version kept, each
    // with `repo` set to its source ID. Missing or corrupt cache files
    // contribute nothing.
    [[nodiscard]] base::Result<std::vector<models::RepoItem>>
    LoadRepoItemsFromCache(const std::string& baseDir) override;

    // The catalogue items whose display name (first) or description (then)
    // contains `query` without regard to case, each group by display name;
    // an empty query gives the whole catalogue. `confPath` is not consulted.
    [[nodiscard]] base::Result<std::vector<models::RepoItem>> SearchTemplates(
        const std::string& confPath, const std::string& baseDir, const std::string& query);

    std::string GetRepoConfPath() const { return RepoProvider->GetRepoConfPath(); }
    [[nodiscard]] base::Result<repo::RepoConfig> ParseRepoConfig(const std::string& path) const {
        return RepoProvider->ParseRepoConfig(path);
    }

    // Makes sure a template of `kind` ("plugin" or "scenario") named `name`
    // (any version when `version` is empty) is installed under `baseDir`:
    // a plugin found locally must also carry, in the digest, the checksum the
    // cache now publishes. Otherwise (or always with `force`) the item is
    // downloaded from the first enabled source whose cache lists it (into an
    // unnamed temporary file in `baseDir`, at most the client's
    // download limit), checked against its SHA-256 checksum before anything
    // is installed, installed and recorded in the digest. An item of a source
    // with gpgcheck on is taken only from cached metadata that was verified.
    [[nodiscard]] base::Status EnsureItemExists(const std::string& name,
                                                const std::string& version,
                                                const std::string& kind,
                                                const std::string& baseDir,
                                                bool force) override;

private:
    // One cached item found for a request, and the source it came from.
    struct Found {
        repo::RepoSource source;
        models::RepoItem item;
        bool verified = false; // the cache's metadata had its signature checked
    };
    // One source's answer to an update.
    struct Answer {
        std::vector<models::RepoItem> items;
        bool verified = false;
    };

    [[nodiscard]] base::Result<Answer> fetchSource(const repo::RepoSource& source) const;
    // Refuses an item of a signed source whose cached metadata was not verified.
    [[nodiscard]] static base::Status requireVerified(const Found& found);

    [[nodiscard]] base::Result<std::vector<repo::RepoSource>> enabledSources() const;
    std::optional<Found> findCachedItem(const std::vector<repo::RepoSource>& sources,
                                        const std::string& baseDir,
                                        const std::string& name,
                                        const std::string& version,
                                        const std::string& kind) const;
    bool hasLocalItem(const std::string& name,
                      const std::string& version,
                      const std::string& kind,
                      const std::string& baseDir) const;
    [[nodiscard]] base::Status verifyChecksumWithCache(const std::string& name,
                                                       const std::string& version,
                                                       const std::string& kind,
                                                       const std::string& baseDir,
                                                       const Digest& digest) const;
    [[nodiscard]] base::Status downloadAndInstall(const std::string& baseURL,
                                                  const std::string& sourceID,
                                                  const std::string& baseDir,
                                                  const models::RepoItem& item) const;

    std::shared_ptr<const repo::RepoClient> client;
    std::shared_ptr<const repo::RepoConfigProvider> RepoProvider;
    MetadataCache cache;
};

} // namespace dorvane::templates
