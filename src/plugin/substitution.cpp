#include "plugin/substitution.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/yaml.hpp"
#include "log/logger.hpp"
#include "plugin/builtin_deploy_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>

namespace dorvane::plugin {

namespace {

bool isPlaceholderSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Where a placeholder for `key` starting at `start` (which holds "{{") ends,
// or npos. Matches like the pattern \{\{\s*KEY\s*\}\} with leftmost-first
// preference: as much leading white space as still lets the key follow.
std::size_t placeholderEnd(std::string_view text, std::size_t start, std::string_view key) {
    std::size_t afterBraces = start + 2;
    std::size_t spaces = 0;
    while (afterBraces + spaces < text.size() && isPlaceholderSpace(text[afterBraces + spaces])) {
        ++spaces;
    }
    for (std::size_t lead = spaces + 1; lead-- > 0;) {
        std::size_t keyAt = afterBraces + lead;
        if (text.substr(keyAt, key.size()) != key) {
            continue;
        }
        std::size_t p = keyAt + key.size();
        while (p < text.size() && isPlaceholderSpace(text[p])) {
            ++p;
        }
        if (text.substr(p, 2) == "}}") {
            return p + 2;
        }
    }
    return std::string_view::npos;
}

base::Result<std::string> readRegularFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return base::PathError("open", path, errno);
    }
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            ::close(fd);
            return base::PathError("read", path, err);
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// Rewrites an existing file in place: truncating keeps its inode and mode, so
// a read-only file fails rather than being replaced.
base::Status overwriteFile(const std::string& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return base::PathError("open", path, errno);
    }
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            ::close(fd);
            return base::PathError("write", path, err);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) {
        return base::PathError("close", path, errno);
    }
    return {};
}

struct Substitution {
    std::string key;
    std::string text; // the value's text
};

base::Status substituteFile(const std::string& path, const std::vector<Substitution>& subs) {
    auto content = readRegularFile(path);
    if (!content) {
        return content.error();
    }
    bool changed = false;
    for (const auto& sub : subs) {
        changed = ReplacePlaceholders(*content, sub.key, sub.text) || changed;
    }
    if (!changed) {
        return {};
    }
    if (auto written = overwriteFile(path, *content); !written) {
        return base::Errorf("failed to write modified file %s: %w", path, written.error());
    }
    log::Debug("Applied variable substitution",
               {{"file", std::filesystem::path(path).filename().string()}});
    return {};
}

// Depth first, each directory's entries in ascending byte order. Symbolic
// links are skipped: following one could read or rewrite a file outside the
// workspace. Only regular files are read (a FIFO would block the run).
base::Status walk(const std::string& path, const std::vector<Substitution>& subs) {
    auto info = base::Lstat(path);
    if (!info) {
        return info.error();
    }
    if (info->isRegular) {
        return substituteFile(path, subs);
    }
    if (!info->isDir) {
        return {};
    }
    auto entries = base::ListDir(path);
    if (!entries) {
        return entries.error();
    }
    for (const auto& entry : *entries) {
        DORVANE_TRY(walk(path + "/" + entry.name, subs));
    }
    return {};
}

} // namespace

bool ReplacePlaceholders(std::string& content, std::string_view key, std::string_view replacement) {
    std::string_view text = content;
    std::string out;
    bool matched = false;
    std::size_t copied = 0;
    for (std::size_t at = text.find("{{"); at != std::string_view::npos;) {
        std::size_t end = placeholderEnd(text, at, key);
        if (end == std::string_view::npos) {
            at = text.find("{{", at + 1);
            continue;
        }
        if (!matched) {
            out.reserve(content.size());
            matched = true;
        }
        out.append(text.substr(copied, at - copied));
        out.append(replacement);
        copied = end;
        at = text.find("{{", end);
    }
    if (!matched) {
        return false;
    }
    out.append(text.substr(copied));
    content = std::move(out);
    return true;
}

base::Result<std::vector<std::string>> SubstitutionKeys(const std::string& directory) {
    auto text = base::ReadFile(std::filesystem::path(directory) / "meta.yaml");
    if (!text) {
        return base::Errorf("failed to read meta.yaml: %w", text.error());
    }
    auto node = base::yaml::Load(*text);
    if (!node) {
        return base::Errorf("failed to parse meta.yaml: %w", node.error());
    }
    // Only settings.map matters here; the rest of the document was checked
    // when the plugin was discovered.
    std::vector<std::string> keys;
    auto settings = node->IsMap() ? node->Get("settings") : std::nullopt;
    auto map = settings && settings->IsMap() ? settings->Get("map") : std::nullopt;
    if (settings && !settings->IsNull() && !settings->IsMap()) {
        return base::Errorf("failed to parse meta.yaml: %w",
                            base::Errorf("line %d: settings must be a map", settings->Line()));
    }
    if (map && !map->IsNull()) {
        if (!map->IsMap()) {
            return base::Errorf("failed to parse meta.yaml: %w",
                                base::Errorf("line %d: settings.map must be a map", map->Line()));
        }
        for (const auto& [source, target] : map->Members()) {
            if (!source.empty()) {
                keys.push_back(source);
            }
        }
    }
    if (std::find(keys.begin(), keys.end(), kPersistRootDirKey) == keys.end()) {
        keys.emplace_back(kPersistRootDirKey);
    }
    return keys;
}

base::Status SubstituteWorkspace(const std::string& directory, const base::Value& configuration) {
    std::vector<std::string> keys;
    try {
        auto found = SubstitutionKeys(directory);
        if (!found) {
            return found.error();
        }
        keys = std::move(*found);
    } catch (const std::exception& e) {
        return base::Errorf("failed to parse meta.yaml: %s", std::string_view(e.what()));
    }

    std::string workspace = (std::filesystem::path(directory) / "workspace").string();
    if (auto info = base::Stat(workspace); !info && info.error().Is<base::NotFound>()) {
        return {};
    }

    std::vector<Substitution> subs;
    for (auto& key : keys) {
        if (configuration.is_object()) {
            if (auto it = configuration.find(key); it != configuration.end()) {
                subs.push_back({std::move(key), base::ValueText(*it)});
            }
        }
    }
    return walk(workspace, subs);
}

} // namespace dorvane::plugin
