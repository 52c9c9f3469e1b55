#pragma once

// Installed templates: the files under <base>/template and the digest file
// <base>/template/digest that records what was installed from which source.
//
// The digest is one JSON object (two-space indentation) keyed "name|version"
// in ascending order; each value holds Name, DisplayName (left out when
// empty), Kind, Checksum, PluginVersion, Repo, InstalledAt, Description (left
// out when empty). A missing or undecodable digest counts as empty.

#include "archive/limits.hpp"
#include "base/error.hpp"
#include "models/repo.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvane::templates {

struct DigestEntry {
    std::string Name;
    std::string DisplayName; // omitted when empty
    std::string Kind;
    std::string Checksum; // verified SHA-256 of the installed bytes
    std::string PluginVersion;
    std::string Repo;        // source ID
    std::string InstalledAt; // RFC 3339, local time, whole seconds
    std::string Description; // omitted when empty
};

using Digest = std::map<std::string, DigestEntry>;

// The version under which an item is installed: its own, or "latest".
std::string InstalledVersion(std::string_view pluginVersion);

// "name|version"
std::string DigestKey(std::string_view name, std::string_view version);

// The digest at `path`; empty when the file cannot be read or is not a JSON
// object. Entries that are not objects of the right shape are left out.
Digest readDigestFile(const std::filesystem::path& path);

// Replaces the digest at `path` (mode 0600, parent created with 0700). Best
// effort: a failure is logged and otherwise ignored, leaving the previous file.
void writeDigestFile(const std::filesystem::path& path, const Digest& digest);

// The templates recorded in the digest at `path`, as repository items: `id`
// and `checksum` hold the checksum, `updatedAt` the installation time. In
// digest key order; empty for a missing or unreadable digest.
std::vector<models::RepoItem> InstalledTemplatesFromDigest(const std::filesystem::path& path);

// Splits an archive base name "<name>-<version>" for the plugin `name`:
// "prefix mismatch" when `base` does not start with "<name>-", "empty plugin
// version" when nothing follows it.
[[nodiscard]] base::Result<std::pair<std::string, std::string>>
parseNamePluginVersionFromArchiveBase(std::string_view name, std::string_view base);

// Refuses an item name or version that could leave the template directories
// or is not a plain file-name word: empty, containing "..", or holding any
// character other than ASCII letters, digits, "-", "." and "_".
[[nodiscard]] base::Status
CheckItemSafe(std::string_view kind, std::string_view name, std::string_view version);

// The limits installPlugin checks archives against (archive::Limits' defaults
// until set). The server sets them once at start-up from its configuration.
void SetPluginArchiveLimits(const archive::Limits& limits);
archive::Limits PluginArchiveLimits();

// Checks a plugin archive about to be installed as
// <baseDir>/template/plugins/<name>-<version>.tar.gz, so that the catalogue
// can always load what was installed. In this order:
//  - no other archive of the plugins directory has the same plugin ID (the
//    first 12 hex digits of the SHA-256): "plugin ID collision: %s is
//    already used by %s";
//  - it unpacks within `limits`;
//  - its meta.yaml loads and names plugin `name` in version `version` (any
//    version for "latest", an item published without one).
// Errors other than the collision start "refusing plugin archive <name>-<version>: ".
// The archive comes as bytes or as a file; both forms check the same.
[[nodiscard]] base::Status CheckPluginArchive(std::string_view data,
                                              std::string_view name,
                                              std::string_view version,
                                              const std::filesystem::path& baseDir,
                                              const archive::Limits& limits);
[[nodiscard]] base::Status CheckPluginArchiveFile(const std::filesystem::path& archivePath,
                                                  std::string_view name,
                                                  std::string_view version,
                                                  const std::filesystem::path& baseDir,
                                                  const archive::Limits& limits);

// Checks `data` with CheckPluginArchive (PluginArchiveLimits()), then writes
// it to <baseDir>/template/plugins/<name>-<version>.tar.gz with mode 0444,
// replacing an earlier file of that name in one rename, so a failure leaves
// the earlier archive in place. Installs of plugins in one process run one
// at a time, so that two archives with one ID cannot both pass the check.
[[nodiscard]] base::Status installPlugin(std::string_view data,
                                         std::string_view name,
                                         std::string_view version,
                                         const std::filesystem::path& baseDir);

// Writes `data` to <baseDir>/template/scenarios/<name>-<version>.yaml with
// mode 0600, replacing an earlier file of that name in one rename.
[[nodiscard]] base::Status installScenario(std::string_view data,
                                           std::string_view name,
                                           std::string_view version,
                                           const std::filesystem::path& baseDir);

} // namespace dorvane::templates
