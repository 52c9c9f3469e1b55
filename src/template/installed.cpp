#include "template/installed.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "log/logger.hpp"
#include "storage/layout.hpp"

#include <unistd.h>

namespace dorvane::templates {

namespace {

using base::json::Keys;

constexpr mode_t kTemplateDirMode = 0700;
constexpr mode_t kPluginArchiveMode = 0444;
constexpr mode_t kScenarioFileMode = 0600;
constexpr mode_t kDigestFileMode = 0600;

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

bool isSafeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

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

} // namespace

std::string InstalledVersion(std::string_view pluginVersion) {
    return pluginVersion.empty() ? std::string("latest") : std::string(pluginVersion);
}

std::string DigestKey(std::string_view name, std::string_view version) {
    return base::Sprintf("%s|%s", name, version);
}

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
        if (readEntry(item, entry)) {
            digest.emplace(key, std::move(entry));
        }
    }
    return digest;
}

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
    const auto file = dir / base::Sprintf("%s-%s.tar.gz", name, InstalledVersion(version));
    if (auto written = replaceFile(file, data, kPluginArchiveMode); !written) {
        return base::Errorf("failed to write plugin archive: %w", written.error());
    }
    return {};
}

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
