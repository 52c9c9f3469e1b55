/*
 * Keeps cached copies of the enabled repositories' item lists, presents them as one catalogue, and
 * installs items found there. Update asks the sources and caches what they answer; listing,
 * searching and installing read those cache files through the shared MetadataCache and do not
 * request metadata again. EnsureItemExists drives an installation: local check, cache lookup,
 * signature requirement, download, checksum, install, digest entry. The checksum recorded in the
 * digest is what a later plugin check compares with the cached one. An item can therefore be
 * installed only once a cache file lists it.
 */
#include "template/updater.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "log/logger.hpp"
#include "models/scenario.hpp"
#include "repo/signature.hpp"
#include "storage/layout.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <utility>

namespace dorvane::templates {

namespace {

// Readable by other users, like the 0644 cache files inside it; the storage directory created for
// downloads is private instead.
constexpr mode_t kCacheDirMode = 0755;
constexpr mode_t kStorageDirMode = 0700; // only when it is missing

// A verified download seen as bytes without copying it into memory: the
// installer takes the whole item at once, and a large one must not be held
// twice (or at all) on the heap.
class MappedFile {
public:
    // Maps `size` bytes of `fd` read-only. The mapping does not depend on the descriptor staying
    // open, and the caller keeps ownership of `fd`.
    static base::Result<MappedFile> Map(int fd, std::uint64_t size) {
        MappedFile mapped;
        // mmap rejects a length of zero, so an empty file becomes an object without a mapping,
        // whose view is an empty string and whose destructor has nothing to release.
        if (size == 0) {
            return mapped;
        }
        void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at == MAP_FAILED) {
            return base::Errorf("map temporary file: %s", base::ErrnoText(errno));
        }
        mapped.data = static_cast<const char*>(at);
        mapped.size = size;
        return mapped;
    }
    MappedFile() = default;
    // Moving is needed to hand the object out through Result. The source is left with a null
    // pointer, so its destructor does not unmap memory the new object now owns.
    MappedFile(MappedFile&& other) noexcept
        : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)) {}
    // Assignment would first have to release the mapping already held; with it deleted, an
    // object's mapping is set once and released once.
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        if (data != nullptr) {
            ::munmap(const_cast<char*>(data), size);
        }
    }

    // Valid only while this object lives and has not been moved from, since the bytes belong to
    // the mapping.
    std::string_view view() const { return {data, size}; }

private:
    const char* data = nullptr;
    std::size_t size = 0;
};

// The public operations that take a base directory call this first; the private helpers expect the
// expanded path and do not expand it again.
base::Result<std::string> expandBaseDir(const std::string& baseDir) {
    auto expanded = base::ExpandPath(baseDir);
    if (!expanded) {
        return base::Errorf("failed to expand base directory path: %w", expanded.error());
    }
    return expanded;
}

// An item without a version is installed, and recorded in the digest, as
// "latest"; asking for "latest" therefore finds it too.
bool versionMatches(const std::string& itemVersion, const std::string& wanted) {
    // An empty `wanted` accepts any version. "latest" is a literal name here, not a search for the
    // newest: it matches an item published as "latest" or without a version, but not one published
    // as "2.0".
    return wanted.empty() || itemVersion == wanted || (itemVersion.empty() && wanted == "latest");
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (const auto& text : texts) {
        if (!out.empty()) {
            out += separator;
        }
        out += text;
    }
    return out;
}

// One catalogue entry: points into a cached file that `Catalogue` keeps alive.
struct CatalogueEntry {
    // The first three pointers lead into one CachedItems object, at the same index of its three
    // vectors; `repo` points at the ID of a source held in `Catalogue::sources`.
    const models::RepoItem* item;
    const std::string* lowerDisplayName;
    const std::string* lowerDescription;
    const std::string* repo;
};

// Owns what its entries point to. Moving it keeps the pointers good, because moved vectors keep
// their elements in place; in a copy, the `repo` pointers would still lead into the original's
// `sources`. Do not add to or reorder `sources` once entries exist.
struct Catalogue {
    std::vector<std::shared_ptr<const CachedItems>> files;
    std::vector<repo::RepoSource> sources;
    std::vector<CatalogueEntry> entries;
};

// Works on a copy because the cached item is const and shared with other readers, while the Repo
// field has to name the source it was found in.
models::RepoItem withRepo(const CatalogueEntry& entry) {
    models::RepoItem item = *entry.item;
    item.Repo = *entry.repo;
    return item;
}

} // namespace

// Both pointers must be non-null: the methods dereference them without a check.
TemplateUpdater::TemplateUpdater(std::shared_ptr<const repo::RepoClient> repoClient,
                                 std::shared_ptr<const repo::RepoConfigProvider> provider)
    : client(std::move(repoClient)), RepoProvider(std::move(provider)) {}

// Reads the configuration at the provider's own path. Update does not use this, since it takes its
// path from the caller.
base::Result<std::vector<repo::RepoSource>> TemplateUpdater::enabledSources() const {
    auto config = RepoProvider->ParseRepoConfig(RepoProvider->GetRepoConfPath());
    if (!config) {
        return base::Errorf("failed to parse repo config: %w", config.error());
    }
    return config->GetEnabledSources();
}

// Gets one source's items, together with whether their signature was checked. With GPGCheck set,
// the order is fixed: raw bytes, key files, detached signature, verification, and only then
// decoding. A failure at any step returns an error and no items, so there is no fallback to
// unsigned metadata.
base::Result<TemplateUpdater::Answer>
TemplateUpdater::fetchSource(const repo::RepoSource& source) const {
    if (!source.GPGCheck) {
        auto items = client->FetchRepoMetadata(source.BaseURL, source.ID);
        if (!items) {
            return items.error();
        }
        // The false mark ends up in the cache file. If GPGCheck is switched on later,
        // requireVerified refuses these items until an update has checked them.
        return Answer{std::move(*items), false};
    }
    // The signature covers the bytes as received: they are checked before
    // anything decodes them, and the cache is written from those bytes only.
    auto body = client->FetchRawRepoMetadata(source.BaseURL, source.ID);
    if (!body) {
        return body.error();
    }
    // Gives key, signature download and verification failures one common prefix with the
    // repository ID, so a user can tell them from an ordinary fetch or decoding error.
    const auto failed = [&source](const base::Error& why) {
        return base::Errorf(
            "signature verification failed for repository %s: %s", source.ID, why.message());
    };
    auto keys = repo::KeyFilePaths(source.GPGKey);
    if (!keys) {
        return failed(keys.error());
    }
    auto signature = client->FetchRepoMetadataSignature(source.BaseURL, source.ID);
    if (!signature) {
        return failed(signature.error());
    }
    if (auto verified = repo::VerifyDetachedSignature(*body, *signature, *keys); !verified) {
        return failed(verified.error());
    }
    // Decodes the same `body` that was just verified. Fetching the metadata again here could
    // return different bytes, which the signature check would not have covered.
    auto metadata = repo::DecodeRepoMetadata(*body);
    if (!metadata) {
        return base::Errorf(
            "failed to decode repo metadata from %s: %w", source.BaseURL, metadata.error());
    }
    return Answer{std::move(metadata->Items), true};
}

// Works in two passes: ask every enabled source, then write the cache files. A source that fails
// becomes a warning and a Sources entry with OK false, and the others continue; only a bad path,
// an unusable configuration, no enabled source or a missing cache directory ends in an error.
base::Result<models::TemplateUpdateResult> TemplateUpdater::Update(const std::string& confPath,
                                                                   const std::string& baseDirIn) {
    auto baseDir = expandBaseDir(baseDirIn);
    if (!baseDir) {
        return baseDir.error();
    }
    auto config = RepoProvider->ParseRepoConfig(confPath);
    if (!config) {
        return base::Errorf("failed to parse repo config: %w", config.error());
    }
    const auto sources = config->GetEnabledSources();
    if (sources.empty()) {
        return base::Error("no enabled repo source found, please configure repo.conf");
    }
    // Done before the first request, so a directory that cannot be created fails the update
    // without any network traffic.
    if (auto made = base::MakeDirs(storage::Layout(*baseDir).RepoCacheDir(), kCacheDirMode);
        !made) {
        return base::Errorf("failed to create repo cache directory: %w", made.error());
    }

    // Each source is asked once; its cache file is written from that same
    // answer, so the result always describes what the cache holds.
    models::TemplateUpdateResult result;
    // Parallel to `sources`: entry i belongs to source i, and a failed source gets nullopt. Each
    // path through the loop must add exactly one entry, or the write pass would store items under
    // the wrong source ID.
    std::vector<std::optional<Answer>> answers;
    std::unordered_set<std::string> collected;
    for (const auto& source : sources) {
        auto answer = fetchSource(source);
        if (!answer) {
            log::Warn("Failed to fetch repo metadata from source",
                      {{"source", source.BaseURL}, {"error", answer.error()}});
            result.Warnings.push_back(
                base::Sprintf("[%s] %s: %v", source.ID, source.BaseURL, answer.error()));
            result.Sources.push_back(
                {source.ID, source.Name, source.BaseURL, false, answer.error().message()});
            answers.emplace_back(std::nullopt);
            continue;
        }
        result.Sources.push_back({source.ID, source.Name, source.BaseURL, true, ""});
        for (const auto& item : answer->items) {
            // Counts names, not versions: if one source lists "a" 1.0 and "a" 2.0 and another
            // lists "a" and "b", Details gets two entries and Updated becomes 2. The first source
            // to list a name supplies its Kind.
            if (collected.insert(item.Name).second) {
                result.Details.push_back({item.Name, item.Kind, "updated", ""});
            }
        }
        // Moves the items out, so it has to come after the loop that reads them.
        answers.emplace_back(std::move(*answer));
    }

    // Returns before the write pass, so existing cache files stay as they are. The caller gets a
    // normal result, not an error, and has to look at Warnings and Sources.
    if (result.Details.empty() && !result.Warnings.empty()) {
        // Each source's error was logged above; naming the sources is enough,
        // repeating the errors would double whatever a repository answered.
        std::vector<std::string> failed;
        for (const auto& status : result.Sources) {
            if (!status.OK) {
                failed.push_back(status.ID);
            }
        }
        log::Error("All sources failed to fetch repo metadata",
                   {{"sources", joined(failed, ", ")}});
        return result;
    }

    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!answers[i]) {
            continue; // the earlier cache file of a failed source stays
        }
        const auto path = CacheFilePath(*baseDir, sources[i].ID);
        if (!path) {
            log::Warn("Source ID cannot name a metadata cache file, cache not written",
                      {{"source", sources[i].ID}});
            continue;
        }
        // The items are moved into the cache, which keeps them in memory for the next read;
        // `answers[i]` is not used again. A failed write is logged and the loop goes on to the
        // next source.
        if (auto written = cache.Write(
                *path, sources[i].ID, std::move(answers[i]->items), answers[i]->verified);
            !written) {
            log::Warn("Failed to write metadata cache",
                      {{"source", sources[i].ID}, {"error", written.error()}});
        }
    }

    result.Updated = static_cast<std::int64_t>(result.Details.size());
    log::Info("Template update completed",
              {{"added", result.Added},
               {"updated", result.Updated},
               {"skipped", result.Skipped},
               {"failed", result.Failed}});
    return result;
}

namespace {

// The merged catalogue of the enabled sources' cache files.
Catalogue loadCatalogue(const MetadataCache& cache,
                        std::vector<repo::RepoSource> sources,
                        const std::string& baseDir) {
    // Merges in source order, so when two sources offer the same name and version, the one
    // configured first wins. Different versions of one name remain separate entries.
    Catalogue catalogue;
    catalogue.sources = std::move(sources);
    std::unordered_set<std::string> seen;
    for (const auto& source : catalogue.sources) {
        const auto path = CacheFilePath(baseDir, source.ID);
        if (!path) {
            continue;
        }
        auto file = cache.Read(*path);
        // A source without a readable cache file, such as one enabled since the last update, adds
        // nothing and does not fail the whole load.
        if (!file) {
            continue;
        }
        for (std::size_t i = 0; i < file->items.size(); ++i) {
            const auto& item = file->items[i];
            // The NUL keeps name and version apart: without it, "ab" with version "1" and "a" with
            // version "b1" would both give "ab1", and the second would be dropped.
            std::string key = item.Name;
            key += '\0';
            key += item.PluginVersion;
            if (seen.insert(std::move(key)).second) {
                catalogue.entries.push_back(
                    {&item, &file->lowerDisplayNames[i], &file->lowerDescriptions[i], &source.ID});
            }
        }
        // Moves only the shared pointer. The CachedItems object stays where it is, so the entries
        // just added remain valid, and holding it here keeps it alive even if the cache replaces
        // its own entry meanwhile.
        catalogue.files.push_back(std::move(file));
    }
    return catalogue;
}

} // namespace

// Returns the merged catalogue as independent copies in source order, each with Repo set to its
// source ID. With no enabled source or no cache file the list is empty, not an error.
base::Result<std::vector<models::RepoItem>>
TemplateUpdater::LoadRepoItemsFromCache(const std::string& baseDirIn) {
    auto baseDir = expandBaseDir(baseDirIn);
    if (!baseDir) {
        return baseDir.error();
    }
    auto sources = enabledSources();
    if (!sources) {
        return sources.error();
    }
    const auto catalogue = loadCatalogue(cache, std::move(*sources), *baseDir);
    std::vector<models::RepoItem> items;
    items.reserve(catalogue.entries.size());
    for (const auto& entry : catalogue.entries) {
        items.push_back(withRepo(entry));
    }
    return items;
}

// Finds the query as a substring, ignoring case, in display names and descriptions. An empty query
// returns the whole catalogue in source order, without ranking.
base::Result<std::vector<models::RepoItem>> TemplateUpdater::SearchTemplates(
    const std::string& /*confPath*/, const std::string& baseDirIn, const std::string& query) {
    if (query.empty()) {
        return LoadRepoItemsFromCache(baseDirIn);
    }
    auto baseDir = expandBaseDir(baseDirIn);
    if (!baseDir) {
        return baseDir.error();
    }
    auto sources = enabledSources();
    if (!sources) {
        return sources.error();
    }
    const auto catalogue = loadCatalogue(cache, std::move(*sources), *baseDir);
    // Lower-cased once, to match the fields the cache already holds in lower case; only the query
    // needs converting per search.
    const std::string needle = base::ToLower(query);

    // Sorting these small records avoids moving whole items; the pointers stay valid because
    // `catalogue` is const and outlives the vector.
    struct Ranked {
        int priority;
        const CatalogueEntry* entry;
    };
    std::vector<Ranked> ranked;
    for (const auto& entry : catalogue.entries) {
        // The description is looked at only when the display name does not match, so an item
        // appears once, at its better priority.
        if (entry.lowerDisplayName->find(needle) != std::string::npos) {
            ranked.push_back({2, &entry});
        } else if (entry.lowerDescription->find(needle) != std::string::npos) {
            ranked.push_back({1, &entry});
        }
    }
    // Display name matches come first, then description matches. Within a priority the original
    // names are compared bytewise, so "Zeta" precedes "alpha"; equal names keep catalogue order
    // because the sort is stable.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.priority != b.priority) {
            return a.priority > b.priority;
        }
        return a.entry->item->DisplayName < b.entry->item->DisplayName;
    });
    std::vector<models::RepoItem> items;
    items.reserve(ranked.size());
    for (const auto& r : ranked) {
        items.push_back(withRepo(*r.entry));
    }
    return items;
}

std::optional<TemplateUpdater::Found>
TemplateUpdater::findCachedItem(const std::vector<repo::RepoSource>& sources,
                                const std::string& baseDir,
                                const std::string& name,
                                const std::string& version,
                                const std::string& kind) const {
    // The first match in source order wins, then in file order. With an empty version this is the
    // first listed item of that name and kind, not the highest version.
    for (const auto& source : sources) {
        const auto path = CacheFilePath(baseDir, source.ID);
        if (!path) {
            continue;
        }
        const auto file = cache.Read(*path);
        if (!file) {
            continue;
        }
        for (const auto& item : file->items) {
            if (item.Name == name && item.Kind == kind &&
                versionMatches(item.PluginVersion, version)) {
                return Found{source, item, file->verified};
            }
        }
    }
    return std::nullopt;
}

// Compares the checksum recorded at installation with the one the cache now lists. If a repository
// republishes a version with other content, the two differ after the next update and the plugin
// counts as outdated.
base::Status TemplateUpdater::verifyChecksumWithCache(const std::string& name,
                                                      const std::string& version,
                                                      const std::string& kind,
                                                      const std::string& baseDir,
                                                      const Digest& digest) const {
    auto sources = enabledSources();
    if (!sources) {
        return sources.error();
    }
    if (sources->empty()) {
        return base::Errorf("no enabled repo source found to verify %s %s", kind, name);
    }
    const auto found = findCachedItem(*sources, baseDir, name, version, kind);
    if (!found) {
        return base::Error("item not found in repo cache");
    }
    // Comes before the comparison because the cached checksum is the reference, and it can serve
    // as one only if its metadata meets the source's signature requirement.
    DORVANE_TRY(requireVerified(*found));
    // An item published without a version is recorded under "latest", so asking for "latest" finds
    // both the cached item and its digest entry, for example "probe|latest".
    const auto local = digest.find(DigestKey(name, version));
    if (local == digest.end()) {
        return base::Error("no local digest found");
    }
    if (local->second.Checksum != found->item.Checksum) {
        return base::Errorf(
            "checksum mismatch: local=%s, remote=%s", local->second.Checksum, found->item.Checksum);
    }
    return {};
}

base::Status TemplateUpdater::requireVerified(const Found& found) {
    // The source's current setting is weighed against the mark stored with its cache. Without
    // GPGCheck either mark passes; with it, only metadata verified when it was cached does.
    if (found.source.GPGCheck && !found.verified) {
        return base::Errorf("repository %s requires signed metadata, but its cached metadata "
                            "was not verified; run 'template update' to fetch and verify it",
                            found.source.ID);
    }
    return {};
}

// Answers whether a download can be skipped. A plugin needs its archive on disk and a digest
// checksum that agrees with the cache; a scenario needs a decodable YAML file with the right name
// and version. Failures and unknown kinds give false, which sends EnsureItemExists on to the cache
// lookup.
bool TemplateUpdater::hasLocalItem(const std::string& name,
                                   const std::string& version,
                                   const std::string& kind,
                                   const std::string& baseDir) const {
    const storage::Layout tree(baseDir);
    if (kind == "plugin") {
        const Digest digest = readDigestFile(tree.TemplateDigest());
        if (!version.empty()) {
            const auto archive =
                tree.TemplatePluginsDir() / base::Sprintf("%s-%s.tar.gz", name, version);
            auto info = base::Stat(archive);
            if (!info || info->isDir) {
                return false;
            }
            auto verified = verifyChecksumWithCache(name, version, "plugin", baseDir, digest);
            if (!verified) {
                log::Warn(
                    "Plugin archive exists locally but checksum validation failed or cache "
                    "missing, will re-download",
                    {{"plugin", name}, {"plugin_version", version}, {"reason", verified.error()}});
            }
            return verified.has_value();
        }
        // No version was asked for, so any installed one will do, provided it passes the same
        // digest and cache comparison. The digest read above serves all candidates.
        auto entries = base::ListDir(tree.TemplatePluginsDir());
        if (!entries) {
            return false;
        }
        // The prefix alone does not identify the plugin: for "web", the file "web-scan-1.0.tar.gz"
        // also matches and yields version "scan-1.0". The cache lookup for "web" in that version
        // then normally finds nothing, and the loop moves on.
        const std::string prefix = name + "-";
        for (const auto& entry : *entries) {
            if (entry.isDir || !entry.name.starts_with(prefix) ||
                !entry.name.ends_with(".tar.gz")) {
                continue;
            }
            // Seven is the length of ".tar.gz", whose presence was checked just above, so the
            // subtraction cannot wrap around.
            const std::string_view stem =
                std::string_view(entry.name).substr(0, entry.name.size() - 7);
            auto parsed = parseNamePluginVersionFromArchiveBase(name, stem);
            if (parsed &&
                verifyChecksumWithCache(name, parsed->second, "plugin", baseDir, digest)) {
                return true;
            }
        }
        return false;
    }
    if (kind == "scenario") {
        auto entries = base::ListDir(tree.TemplateScenariosDir());
        if (!entries) {
            return false;
        }
        for (const auto& entry : *entries) {
            if (entry.isDir || !entry.name.ends_with(".yaml")) {
                continue;
            }
            auto text = base::ReadFile(tree.TemplateScenariosDir() / entry.name);
            if (!text) {
                continue;
            }
            // The file's content decides, not its name. One that cannot be read or decoded is
            // passed over, so a broken scenario does not hide a good one.
            auto scenario = models::ScenarioFromYAML(*text);
            if (scenario && scenario->Name == name &&
                (version.empty() || scenario->Version == version)) {
                return true;
            }
        }
    }
    return false;
}

// Returns success when the item is already present or has just been installed. Metadata comes only
// from the cache, so an item published since the last update is not found; `force` skips the local
// check but not the signature requirement.
base::Status TemplateUpdater::EnsureItemExists(const std::string& name,
                                               const std::string& version,
                                               const std::string& kind,
                                               const std::string& baseDirIn,
                                               bool force) {
    auto baseDir = expandBaseDir(baseDirIn);
    if (!baseDir) {
        return baseDir.error();
    }
    if (!force && hasLocalItem(name, version, kind, *baseDir)) {
        return {};
    }
    auto sources = enabledSources();
    if (!sources) {
        return sources.error();
    }
    if (sources->empty()) {
        return base::Errorf("no enabled repo source found to download %s %s", kind, name);
    }
    const auto found = findCachedItem(*sources, *baseDir, name, version, kind);
    if (!found) {
        return base::Errorf("%s '%s' pluginVersion '%s' not found in any enabled remote "
                            "repository cache. Try running 'template update' first.",
                            kind,
                            name,
                            version);
    }
    DORVANE_TRY(requireVerified(*found));
    log::Info("Downloading template on-demand",
              {{"name", name},
               {"plugin_version", version},
               {"kind", kind},
               {"source", found->source.ID}});
    return downloadAndInstall(found->source.BaseURL, found->source.ID, *baseDir, found->item);
}

// Downloads one cached item, compares its checksum and installs it, then records it in the digest.
// Each step returns on failure, so a file that fails the checksum never reaches the installer and
// an item that was not installed is never recorded.
base::Status TemplateUpdater::downloadAndInstall(const std::string& baseURL,
                                                 const std::string& sourceID,
                                                 const std::string& baseDir,
                                                 const models::RepoItem& item) const {
    // This one value is used for the request, the file name and the digest key, so the later
    // lookups by version agree with what is on disk.
    const std::string version = InstalledVersion(item.PluginVersion);
    // Names and versions come from the repository and become file names and
    // digest keys: refuse anything that is not a plain word before any byte
    // is fetched or written.
    DORVANE_TRY(CheckItemSafe(item.Kind, item.Name, version));

    // Must precede the install step, which treats whatever is not "plugin" as a scenario.
    if (item.Kind != "plugin" && item.Kind != "scenario") {
        return base::Errorf("unknown resource kind %q for %s", item.Kind, item.Name);
    }
    // The bytes arrive in an unnamed file in the storage directory (on its
    // disk, not in memory), gone whatever way this function ends.
    if (auto made = base::MakeDirs(baseDir, kStorageDirMode); !made) {
        return base::Errorf("failed to create storage directory: %w", made.error());
    }
    auto download = client->DownloadItem(baseURL, sourceID, item.ID, version, baseDir);
    if (!download) {
        return download.error();
    }
    // Compared as text, so the cached checksum must have exactly the form the client reports,
    // including letter case.
    if (download->sha256 != item.Checksum) {
        return base::Errorf("checksum mismatch for %s: expected %s, got %s",
                            item.Name,
                            item.Checksum,
                            download->sha256);
    }
    // The view taken from `bytes` is used only within this function; `bytes` is declared after
    // `download`, so it is unmapped before the file is closed.
    auto bytes = MappedFile::Map(download->file.get(), download->size);
    if (!bytes) {
        return base::Errorf("failed to read downloaded %s: %w", item.Name, bytes.error());
    }
    if (item.Kind == "plugin") {
        DORVANE_TRY(installPlugin(bytes->view(), item.Name, version, baseDir));
    } else {
        DORVANE_TRY(installScenario(bytes->view(), item.Name, version, baseDir));
    }

    const auto digestPath = storage::Layout(baseDir).TemplateDigest();
    Digest digest = readDigestFile(digestPath);
    // Replaces an earlier entry for the same name and version and leaves other versions alone:
    // installing "probe" 2.0 keeps "probe|1.0".
    digest[DigestKey(item.Name, version)] = DigestEntry{
        .Name = item.Name,
        .DisplayName = item.DisplayName,
        .Kind = item.Kind,
        .Checksum = item.Checksum,
        .PluginVersion = version,
        .Repo = sourceID,
        .InstalledAt = base::FormatRFC3339(base::Time::Now()),
        .Description = item.Description,
    };
    // A failed write is only logged and the installation still succeeds. A plugin left without its
    // entry does not pass the next local check and is downloaded again.
    writeDigestFile(digestPath, digest);
    return {};
}

} // namespace dorvane::templates
