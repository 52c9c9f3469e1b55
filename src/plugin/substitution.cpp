#include "plugin/substitution.hpp"

#include "archive/meta_yaml.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/unique_fd.hpp"
#include "base/yaml.hpp"
#include "log/logger.hpp"
#include "plugin/builtin_deploy_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

namespace dorvane::plugin {

namespace {

bool isPlaceholderSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

enum class Found { No, Yes, NeedMore };

struct PlaceholderMatch {
    Found found = Found::No;
    std::size_t end = 0; // past the closing braces, when found
};

// Whether a placeholder for `key` starts at `start` (which holds "{{") and
// where it ends. Matches like the pattern \{\{\s*KEY\s*\}\} with leftmost-first
// preference: as much leading white space as still lets the key follow. When
// `text` may continue (`last` false) and its end leaves the answer open,
// the answer is NeedMore.
PlaceholderMatch
matchPlaceholder(std::string_view text, std::size_t start, std::string_view key, bool last) {
    const PlaceholderMatch needMore{Found::NeedMore, 0};
    std::size_t afterBraces = start + 2;
    std::size_t spaces = 0;
    while (afterBraces + spaces < text.size() && isPlaceholderSpace(text[afterBraces + spaces])) {
        ++spaces;
    }
    if (!last && afterBraces + spaces == text.size()) {
        return needMore;
    }
    for (std::size_t lead = spaces + 1; lead-- > 0;) {
        std::size_t keyAt = afterBraces + lead;
        std::string_view candidate = text.substr(std::min(keyAt, text.size()), key.size());
        if (candidate.size() < key.size()) {
            if (!last && key.starts_with(candidate)) {
                return needMore;
            }
            continue;
        }
        if (candidate != key) {
            continue;
        }
        std::size_t p = keyAt + key.size();
        while (p < text.size() && isPlaceholderSpace(text[p])) {
            ++p;
        }
        std::string_view closing = text.substr(p, 2);
        if (closing == "}}") {
            return {Found::Yes, p + 2};
        }
        if (!last && closing.size() < 2 && std::string_view("}}").starts_with(closing)) {
            return needMore;
        }
    }
    return {};
}

// Replaces the placeholders of one key in a text that arrives in pieces, and
// passes on everything that is settled. A placeholder may straddle pieces: the
// text from an undecided "{{" on is held back, up to kMaxPlaceholderSize
// bytes; a "{{" still undecided when a piece has been added beyond that is
// left as written, so that a file of braces and blanks cannot make the
// scanner hold it whole.
class PlaceholderScanner {
public:
    PlaceholderScanner(std::string_view placeholderKey, std::string_view replacementText)
        : key(placeholderKey), replacement(replacementText) {}

    // `sink` takes string_views and returns a Status.
    template <class Sink> base::Status Feed(std::string_view piece, bool last, Sink&& sink) {
        // The first piece is scanned in place; only a held-back tail is copied.
        std::string_view text = piece;
        if (!pending.empty()) {
            pending.append(piece);
            text = pending;
        }
        std::size_t copied = 0;
        std::size_t keep = text.size();
        for (std::size_t at = text.find("{{"); at != std::string_view::npos;) {
            auto m = matchPlaceholder(text, at, key, last);
            if (m.found == Found::NeedMore && text.size() - at <= kMaxPlaceholderSize) {
                keep = at;
                break;
            }
            if (m.found != Found::Yes) {
                at = text.find("{{", at + 1);
                continue;
            }
            matched = true;
            DORVANE_TRY(sink(text.substr(copied, at - copied)));
            DORVANE_TRY(sink(replacement));
            copied = m.end;
            at = text.find("{{", m.end);
        }
        // A last "{" may open a placeholder with the next piece's first byte.
        if (!last && keep == text.size() && !text.empty() && text.back() == '{') {
            keep = std::max(text.size() - 1, copied);
        }
        if (keep > copied) {
            DORVANE_TRY(sink(text.substr(copied, keep - copied)));
        }
        std::string rest(text.substr(std::max(keep, copied)));
        pending = std::move(rest);
        return {};
    }

    bool Matched() const { return matched; }
    std::size_t Held() const { return pending.size(); }

private:
    std::string_view key;
    std::string_view replacement;
    std::string pending;
    bool matched = false;
};

using Descriptor = base::UniqueFd;

base::Result<std::size_t> readSome(int fd, std::span<char> buffer, const std::string& path) {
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

base::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(base::PathError("write", path, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Output gathered into blocks of about kWriteBlock bytes before each write.
class BufferedWriter {
public:
    BufferedWriter(int descriptor, const std::string& filePath) : fd(descriptor), path(filePath) {}
    base::Status operator()(std::string_view bytes) {
        if (buffer.size() + bytes.size() > kWriteBlock) {
            DORVANE_TRY(Flush());
            if (bytes.size() > kWriteBlock) {
                return writeAll(fd, bytes, path);
            }
        }
        buffer.append(bytes);
        return {};
    }
    base::Status Flush() {
        auto written = writeAll(fd, buffer, path);
        buffer.clear();
        return written;
    }

private:
    static constexpr std::size_t kWriteBlock = 64 * 1024;
    int fd;
    const std::string& path;
    std::string buffer;
};

// An unnamed scratch file in `dir`, on the workspace's own file system: it
// holds one pass over a file and disappears with its descriptor.
base::Result<Descriptor> scratchFile(const std::string& dir) {
    std::string pattern = dir + "/.substitution-XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return base::PathError("create", pattern, errno);
    }
    ::unlink(pattern.c_str());
    return Descriptor(fd);
}

struct Substitution {
    std::string key;
    std::string text; // the value's text
};

void noteHeld(SubstitutionStats* stats, std::size_t held) {
    if (stats != nullptr) {
        stats->LargestHeld = std::max(stats->LargestHeld, held);
    }
}

// One pass for one key from `source` (read from its start) into a scratch
// file; the scratch file when anything was replaced, else nothing.
base::Result<std::optional<Descriptor>> substitutePass(int source,
                                                       const std::string& path,
                                                       const Substitution& sub,
                                                       std::size_t chunkSize,
                                                       SubstitutionStats* stats) {
    if (::lseek(source, 0, SEEK_SET) < 0) {
        return base::PathError("seek", path, errno);
    }
    auto scratch = scratchFile(std::filesystem::path(path).parent_path().string());
    if (!scratch) {
        return scratch.error();
    }
    BufferedWriter out(scratch->get(), path);
    PlaceholderScanner scanner(sub.key, sub.text);
    std::string buffer(chunkSize, '\0');
    for (;;) {
        auto n = readSome(source, buffer, path);
        if (!n) {
            return n.error();
        }
        noteHeld(stats, *n + scanner.Held());
        DORVANE_TRY(scanner.Feed(std::string_view(buffer.data(), *n), *n == 0, out));
        if (*n == 0) {
            break;
        }
    }
    if (!scanner.Matched()) {
        return std::optional<Descriptor>();
    }
    DORVANE_TRY(out.Flush());
    return std::optional<Descriptor>(std::move(*scratch));
}

// Rewrites an existing file in place with `content`: truncating keeps its
// inode and mode, so a read-only file fails rather than being replaced.
base::Status overwriteFile(const std::string& path, std::string_view content) {
    Descriptor target(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (target.get() < 0) {
        return std::unexpected(base::PathError("open", path, errno));
    }
    DORVANE_TRY(writeAll(target.get(), content, path));
    if (::close(target.release()) != 0) {
        return std::unexpected(base::PathError("close", path, errno));
    }
    return {};
}

// The same from the start of `source`, a chunk at a time.
base::Status copyInto(const std::string& path, int source, std::size_t chunkSize) {
    if (::lseek(source, 0, SEEK_SET) < 0) {
        return std::unexpected(base::PathError("seek", path, errno));
    }
    Descriptor target(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (target.get() < 0) {
        return std::unexpected(base::PathError("open", path, errno));
    }
    std::string buffer(chunkSize, '\0');
    for (;;) {
        auto n = readSome(source, buffer, path);
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            break;
        }
        DORVANE_TRY(writeAll(target.get(), std::string_view(buffer.data(), *n), path));
    }
    if (::close(target.release()) != 0) {
        return std::unexpected(base::PathError("close", path, errno));
    }
    return {};
}

// Reads all of `fd` when it holds at most `limit` bytes; nullopt (with the
// offset left anywhere) when it holds more. The buffer starts at the file's
// size and grows as it is filled, so a small file costs a small buffer.
base::Result<std::optional<std::string>>
readUpTo(int fd, std::size_t limit, const std::string& path) {
    constexpr std::size_t kFirstRead = 4096;
    struct stat info {};
    std::size_t size = kFirstRead;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        // One byte more than the file's size, to see its end in one read.
        size = static_cast<std::size_t>(info.st_size) + 1;
    }
    std::string content(std::min(size, limit + 1), '\0');
    std::size_t got = 0;
    while (true) {
        if (got == content.size()) {
            if (got > limit) {
                return std::optional<std::string>();
            }
            content.resize(std::min(content.size() * 2, limit + 1));
        }
        auto n = readSome(fd, std::span<char>(content.data() + got, content.size() - got), path);
        if (!n) {
            return n.error();
        }
        if (*n == 0) {
            content.resize(got);
            return std::optional<std::string>(std::move(content));
        }
        got += *n;
    }
}

base::Status substituteFile(const std::string& path,
                            const std::vector<Substitution>& subs,
                            std::size_t chunkSize,
                            SubstitutionStats* stats) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        return std::unexpected(base::PathError("open", path, errno));
    }
    // Keys are replaced one after the other, each over the previous one's
    // output: a value holding another key's placeholder is filled too.
    auto small = readUpTo(file.get(), chunkSize, path);
    if (!small) {
        return std::unexpected(small.error());
    }
    if (*small) {
        // The usual case: a file of at most one chunk is replaced in memory.
        noteHeld(stats, (*small)->size());
        std::string& content = **small;
        bool changed = false;
        for (const auto& sub : subs) {
            changed = ReplacePlaceholders(content, sub.key, sub.text) || changed;
        }
        if (!changed) {
            return {};
        }
        if (auto written = overwriteFile(path, content); !written) {
            return base::Errorf("failed to write modified file %s: %w", path, written.error());
        }
        log::Debug("Applied variable substitution",
                   {{"file", std::filesystem::path(path).filename().string()}});
        return {};
    }
    // A larger one is streamed, one pass per key, through scratch files.
    std::optional<Descriptor> current;
    for (const auto& sub : subs) {
        const int source = current ? current->get() : file.get();
        auto next = substitutePass(source, path, sub, chunkSize, stats);
        if (!next) {
            return std::unexpected(next.error());
        }
        if (*next) {
            current = std::move(*next);
        }
    }
    if (!current) {
        return {};
    }
    if (auto written = copyInto(path, current->get(), chunkSize); !written) {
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
        return substituteFile(path, subs, kSubstitutionChunkSize, nullptr);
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

// meta.yaml of an unpacked plugin, no larger than the catalogue reads from
// an archive.
base::Result<std::string> readMetaYAML(const std::string& directory) {
    const std::string path = (std::filesystem::path(directory) / "meta.yaml").string();
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return base::PathError("open", path, errno);
    }
    auto text = readUpTo(file.get(), archive::kMaxMetaYAMLSize, path);
    if (!text) {
        return text.error();
    }
    if (!*text) {
        return base::Error(base::Sprintf("larger than %d bytes", archive::kMaxMetaYAMLSize));
    }
    return std::move(**text);
}

} // namespace

bool ReplacePlaceholders(std::string& content, std::string_view key, std::string_view replacement) {
    std::string out;
    PlaceholderScanner scanner(key, replacement);
    // Appending to a string cannot fail.
    std::ignore = scanner.Feed(content, /*last=*/true, [&out](std::string_view bytes) {
        out.append(bytes);
        return base::Status{};
    });
    if (!scanner.Matched()) {
        return false;
    }
    content = std::move(out);
    return true;
}

base::Status SubstituteFile(const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& values,
                            std::size_t chunkSize,
                            SubstitutionStats* stats) {
    std::vector<Substitution> subs;
    subs.reserve(values.size());
    for (const auto& [key, text] : values) {
        subs.push_back({key, text});
    }
    return substituteFile(path, subs, std::max<std::size_t>(chunkSize, 1), stats);
}

base::Result<std::vector<std::string>> SubstitutionKeys(const std::string& directory) {
    auto text = readMetaYAML(directory);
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
