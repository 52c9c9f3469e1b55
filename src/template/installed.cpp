/*
 * Installs plugin archives and scenario files under a base directory and reads and writes the
 * digest file that describes what is installed. A plugin passes through a check of its ID against
 * the archives already there, then of its content and its meta.yaml, before it is renamed into
 * place; a scenario is written without a content check. The same plugin check serves bytes in
 * memory and a file on disk through a function that opens a fresh reader. Installing does not
 * touch the digest: reading and writing it are separate calls. Two mutexes guard the configured
 * limits and the installation of plugins.
 */
#include "template/installed.hpp"

#include "archive/extract.hpp"
#include "archive/meta_yaml.hpp"
#include "archive/reader.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "log/logger.hpp"
#include "plugin/definition.hpp"
#include "storage/layout.hpp"

#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>

namespace dorvane::templates {

namespace {

using base::json::Keys;

constexpr mode_t kTemplateDirMode = 0700;
// Installed archives are read-only, yet a new install can replace one, because a rename needs
// write permission on the directory and not on the file.
constexpr mode_t kPluginArchiveMode = 0444;
constexpr mode_t kScenarioFileMode = 0600;
constexpr mode_t kDigestFileMode = 0600;
// A plugin's ID is this many leading hex digits of its archive's SHA-256, so any change to the
// archive gives it another ID.
constexpr std::size_t kPluginIDLength = 12;
constexpr std::size_t kHashBufferSize = 1 << 20;

// Guards configuredLimits, a struct that could otherwise be read half updated. It is held only for
// the copy, never during a check.
std::mutex limitsMutex;
archive::Limits configuredLimits;

// Held from the collision check until the archive is in place.
std::mutex pluginInstallMutex;

// DisplayName and Description are left out when empty; the other fields are written even if empty.
// The key names must stay in step with those readEntry looks for.
void writeEntry(base::json::Writer& w, const DigestEntry& e) {
    w.BeginObject();
    w.Key("Name");
    w.String(e.Name);
    if (!e.DisplayName.empty()) {
        w.Key("DisplayName");
        w.String(e.DisplayName);
    }
    w.Key("Kind");
    w.String(e.Kind);
    w.Key("Checksum");
    w.String(e.Checksum);
    w.Key("PluginVersion");
    w.String(e.PluginVersion);
    w.Key("Repo");
    w.String(e.Repo);
    w.Key("InstalledAt");
    w.String(e.InstalledAt);
    if (!e.Description.empty()) {
        w.Key("Description");
        w.String(e.Description);
    }
    w.EndObject();
}

// Stops at the first field that fails, leaving out partly filled, so a caller must drop out on an
// error. Keys match whatever their case, so "name" is read as well as "Name".
base::Status readEntry(const base::Value& v, DigestEntry& out) {
    if (!v.is_object()) {
        return base::Error("digest entry is not an object");
    }
    DORVANE_TRY(base::json::ReadString(v, "Name", Keys::IgnoreCase, out.Name));
    DORVANE_TRY(base::json::ReadString(v, "DisplayName", Keys::IgnoreCase, out.DisplayName));
    DORVANE_TRY(base::json::ReadString(v, "Kind", Keys::IgnoreCase, out.Kind));
    DORVANE_TRY(base::json::ReadString(v, "Checksum", Keys::IgnoreCase, out.Checksum));
    DORVANE_TRY(base::json::ReadString(v, "PluginVersion", Keys::IgnoreCase, out.PluginVersion));
    DORVANE_TRY(base::json::ReadString(v, "Repo", Keys::IgnoreCase, out.Repo));
    DORVANE_TRY(base::json::ReadString(v, "InstalledAt", Keys::IgnoreCase, out.InstalledAt));
    DORVANE_TRY(base::json::ReadString(v, "Description", Keys::IgnoreCase, out.Description));
    return {};
}

// Compares against ASCII ranges and not the locale's idea of a letter, so every byte of a
// non-ASCII character is refused.
bool isSafeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Decides whether a text may become part of a file name. "web_app-1.2" passes; an empty text,
// "a/b" and "1..2" do not. A single dot is allowed because versions need it.
bool isSafeWord(std::string_view text) {
    if (text.empty() || text.find("..") != std::string_view::npos) {
        return false;
    }
    for (const char c : text) {
        if (!isSafeChar(c)) {
            return false;
        }
    }
    return true;
}

// Writes `data` to `path` with `mode` through one rename. Concurrent pulls of
// one template install the same file at once, so each writes through a
// temporary name of its own: a shared one would let one writer rename the
// other's half-written file into place and fail the other. A read-only
// "<path>.tmp" left by an interrupted install of an earlier build goes too.
base::Status replaceFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    ::unlink(tmp.c_str());
    return base::WriteFileAtomic(
        path, data, base::AtomicWriteOptions{.mode = mode, .uniqueTemporary = true});
}

// Reads through one buffer of 1 MiB, so memory use does not grow with the archive. A read of zero
// bytes is the end of the file, and an empty file still gets a digest.
base::Result<std::string> hashFile(const std::filesystem::path& path) {
    auto reader = archive::FileReader::Open(path);
    if (!reader) {
        return reader.error();
    }
    base::Sha256 sha;
    std::string buffer(kHashBufferSize, '\0');
    for (;;) {
        auto n = reader->Read(buffer);
        if (!n) {
            return n.error();
        }
        if (*n == 0) {
            return sha.HexDigest();
        }
        sha.Update(std::string_view(buffer.data(), *n));
    }
}

// Another archive of the plugins directory (the file being replaced aside)
// whose plugin ID is `id`, read as discovery reads the directory.
base::Status checkNoCollision(const std::string& id,
                              const std::filesystem::path& dir,
                              const std::string& fileName) {
    // Every other archive in the directory is hashed in full on each call, so the cost grows with
    // the total size of the installed archives.
    auto entries = base::ListDir(dir);
    if (!entries) {
        // No directory yet: nothing to collide with.
        if (entries.error().Is<base::NotFound>()) {
            return {};
        }
        return base::Errorf("failed to read plugins directory: %w", entries.error());
    }
    for (const auto& entry : *entries) {
        // The file with the same name is about to be replaced, so it cannot collide; without this
        // exception, installing the same archive again would be refused.
        if (entry.isDir || !entry.name.ends_with(".tar.gz") || entry.name == fileName) {
            continue;
        }
        auto digest = hashFile(dir / entry.name);
        if (!digest) {
            // An archive that cannot be read cannot be loaded either.
            continue;
        }
        // The comparison covers only the ID's digits, so the same archive stored under a second
        // name is refused as well as a different one that shares the prefix.
        if (digest->starts_with(id)) {
            return base::Errorf("plugin ID collision: %s is already used by %s", id, entry.name);
        }
    }
    return {};
}

using OpenArchive = std::function<base::Result<std::unique_ptr<archive::Reader>>()>;

// Opens the archive twice because the first pass consumes its reader. The whole archive must pass
// the limits before its meta.yaml is looked for and parsed.
base::Status checkContent(const OpenArchive& open,
                          std::string_view name,
                          std::string_view version,
                          const archive::Limits& limits) {
    auto reader = open();
    if (!reader) {
        return std::unexpected(reader.error());
    }
    DORVANE_TRY(archive::CheckTarGz(**reader, limits));
    reader = open();
    if (!reader) {
        return std::unexpected(reader.error());
    }
    auto meta = archive::FindMetaYAML(**reader, limits);
    if (!meta) {
        return std::unexpected(meta.error());
    }
    auto definition = plugin::LoadDefinitionFromYAML(*meta);
    if (!definition) {
        return std::unexpected(definition.error());
    }
    const auto& info = definition->BaseInfo;
    // "latest" names no particular version, so any version in meta.yaml is accepted for it; the
    // name must match in either case. Version "1.2.0" is accepted only if meta.yaml says exactly
    // that.
    if (info.Name != name || (version != "latest" && info.PluginVersion != version)) {
        return base::Errorf(
            "its meta.yaml names plugin %q version %q", info.Name, info.PluginVersion);
    }
    return {};
}

base::Status checkPluginArchive(const std::string& digest,
                                const OpenArchive& open,
                                std::string_view name,
                                std::string_view version,
                                const std::filesystem::path& baseDir,
                                const archive::Limits& limits) {
    const auto dir = storage::Layout(baseDir).TemplatePluginsDir();
    // An empty version is treated as "latest" here and in the content check below: name "web"
    // gives web-latest.tar.gz. installPlugin builds its target name the same way, and the two must
    // agree or the collision check would skip the wrong file.
    const std::string fileName = base::Sprintf("%s-%s.tar.gz", name, InstalledVersion(version));
    DORVANE_TRY(checkNoCollision(digest.substr(0, kPluginIDLength), dir, fileName));
    if (auto checked = checkContent(open, name, InstalledVersion(version), limits); !checked) {
        return base::Errorf(
            "refusing plugin archive %s-%s: %w", name, InstalledVersion(version), checked.error());
    }
    return {};
}

} // namespace

void SetPluginArchiveLimits(const archive::Limits& limits) {
    std::lock_guard lock(limitsMutex);
    configuredLimits = limits;
}

// Returns a copy, so a check that has begun keeps its limits even if they are set anew meanwhile.
archive::Limits PluginArchiveLimits() {
    std::lock_guard lock(limitsMutex);
    return configuredLimits;
}

// Checks only and writes nothing. installPlugin calls this while holding pluginInstallMutex, which
// is not recursive, so the mutex must not be taken in here.
base::Status CheckPluginArchive(std::string_view data,
                                std::string_view name,
                                std::string_view version,
                                const std::filesystem::path& baseDir,
                                const archive::Limits& limits) {
    // Captures the view and not the bytes, which must stay alive until the check returns.
    const OpenArchive open = [data]() -> base::Result<std::unique_ptr<archive::Reader>> {
        return std::make_unique<archive::MemoryReader>(data);
    };
    return checkPluginArchive(base::Sha256Hex(data), open, name, version, baseDir, limits);
}

// Hashes the file in pieces and then reads it through readers, so the archive is never held whole
// in memory. It is opened once for the digest and up to twice for the content, so the path must
// keep naming the same file throughout.
base::Status CheckPluginArchiveFile(const std::filesystem::path& archivePath,
                                    std::string_view name,
                                    std::string_view version,
                                    const std::filesystem::path& baseDir,
                                    const archive::Limits& limits) {
    auto digest = hashFile(archivePath);
    if (!digest) {
        return base::Errorf("failed to read plugin archive: %w", digest.error());
    }
    const OpenArchive open = [&archivePath]() -> base::Result<std::unique_ptr<archive::Reader>> {
        auto reader = archive::FileReader::Open(archivePath);
        if (!reader) {
            return reader.error();
        }
        return std::make_unique<archive::FileReader>(std::move(*reader));
    };
    return checkPluginArchive(*digest, open, name, version, baseDir, limits);
}

std::string InstalledVersion(std::string_view pluginVersion) {
    return pluginVersion.empty() ? std::string("latest") : std::string(pluginVersion);
}

// '|' is not among the characters CheckItemSafe allows, so for names and versions that pass it two
// different pairs cannot share a key. "web" and "1.2" give "web|1.2".
std::string DigestKey(std::string_view name, std::string_view version) {
    return base::Sprintf("%s|%s", name, version);
}

// A missing, unreadable or malformed file gives an empty digest, and the caller cannot tell these
// apart.
Digest readDigestFile(const std::filesystem::path& path) {
    Digest digest;
    auto text = base::ReadFile(path);
    if (!text) {
        return digest;
    }
    auto value = base::json::Parse(*text);
    if (!value || !value->is_object()) {
        return digest;
    }
    for (const auto& [key, item] : value->items()) {
        DigestEntry entry;
        // An entry that fails to read is skipped and the rest are kept, so one bad entry does not
        // hide the other templates.
        if (readEntry(item, entry)) {
            digest.emplace(key, std::move(entry));
        }
    }
    return digest;
}

// Writes the whole map, so entries absent from it vanish from the file. Failure is only logged;
// the caller gets no result.
void writeDigestFile(const std::filesystem::path& path, const Digest& digest) {
    base::json::Writer w(base::json::Style::Indented);
    w.BeginObject();
    for (const auto& [key, entry] : digest) {
        w.Key(key);
        writeEntry(w, entry);
    }
    w.EndObject();
    auto made = base::MakeDirs(path.parent_path(), kTemplateDirMode);
    // Installations of different templates rewrite the digest concurrently;
    // the last one wins, but none may rename another's half-written file.
    auto written = made ? base::WriteFileAtomic(path,
                                                w.str(),
                                                base::AtomicWriteOptions{.mode = kDigestFileMode,
                                                                         .uniqueTemporary = true})
                        : made;
    if (!written) {
        // The previous digest stays; the next local check of this template
        // misses its entry and downloads it again.
        log::Warn("Failed to write template digest",
                  {{"path", path.string()}, {"error", written.error()}});
    }
}

// The checksum serves as the item's ID too, and the time of installation as its time of update.
// The map key is not used, since the entry carries name and version itself.
std::vector<models::RepoItem> InstalledTemplatesFromDigest(const std::filesystem::path& path) {
    std::vector<models::RepoItem> items;
    for (const auto& [key, e] : readDigestFile(path)) {
        models::RepoItem item;
        item.ID = e.Checksum;
        item.Name = e.Name;
        item.DisplayName = e.DisplayName;
        item.Kind = e.Kind;
        item.PluginVersion = e.PluginVersion;
        item.Checksum = e.Checksum;
        item.Description = e.Description;
        item.Repo = e.Repo;
        item.UpdatedAt = e.InstalledAt;
        items.push_back(std::move(item));
    }
    return items;
}

// The name has to be given because names and versions may both contain '-': with name "web-app",
// base "web-app-1.2.0" yields "1.2.0". Everything after the prefix is taken as it stands, so a
// file extension must be removed beforehand.
base::Result<std::pair<std::string, std::string>>
parseNamePluginVersionFromArchiveBase(std::string_view name, std::string_view base) {
    const std::string prefix = std::string(name) + "-";
    if (!base.starts_with(prefix)) {
        return base::Error("prefix mismatch");
    }
    if (base.size() == prefix.size()) {
        return base::Error("empty plugin version");
    }
    return std::pair{std::string(name), std::string(base.substr(prefix.size()))};
}

// The kind appears only in the messages. An empty version is refused here, whereas the install
// functions read it as "latest".
base::Status CheckItemSafe(std::string_view kind, std::string_view name, std::string_view version) {
    if (!isSafeWord(name)) {
        return base::Errorf("unsafe %s name %q: only letters, digits, '-', '.' and '_' are "
                            "allowed, and no '..'",
                            kind,
                            name);
    }
    if (!isSafeWord(version)) {
        return base::Errorf("unsafe version %q of %s %q: only letters, digits, '-', '.' and '_' "
                            "are allowed, and no '..'",
                            version,
                            kind,
                            name);
    }
    return {};
}

base::Status installPlugin(std::string_view data,
                           std::string_view name,
                           std::string_view version,
                           const std::filesystem::path& baseDir) {
    const auto dir = storage::Layout(baseDir).TemplatePluginsDir();
    if (auto made = base::MakeDirs(dir, kTemplateDirMode); !made) {
        return base::Errorf("failed to create plugins directory: %w", made.error());
    }
    // Without one lock over check and write, two installs could each look before the other's
    // archive is there, and both would land with the same ID.
    std::lock_guard lock(pluginInstallMutex);
    DORVANE_TRY(CheckPluginArchive(data, name, version, baseDir, PluginArchiveLimits()));
    const auto file = dir / base::Sprintf("%s-%s.tar.gz", name, InstalledVersion(version));
    if (auto written = replaceFile(file, data, kPluginArchiveMode); !written) {
        return base::Errorf("failed to write plugin archive: %w", written.error());
    }
    return {};
}

// Needs no lock: a scenario has no ID to collide, and of two installs of the same file the last
// rename wins with a complete file.
base::Status installScenario(std::string_view data,
                             std::string_view name,
                             std::string_view version,
                             const std::filesystem::path& baseDir) {
    const auto dir = storage::Layout(baseDir).TemplateScenariosDir();
    if (auto made = base::MakeDirs(dir, kTemplateDirMode); !made) {
        return base::Errorf("failed to create scenarios directory: %w", made.error());
    }
    return replaceFile(dir / base::Sprintf("%s-%s.yaml", name, InstalledVersion(version)),
                       data,
                       kScenarioFileMode);
}

} // namespace dorvane::templates
