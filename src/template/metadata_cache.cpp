#include "template/metadata_cache.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "models/codec.hpp"
#include "repo/source_client.hpp"
#include "storage/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dorvane::templates {

namespace {

constexpr mode_t kCacheFileMode = 0644;
// Files modified more recently than this are read afresh each time.
constexpr std::int64_t kSettleNanos = 1'000'000'000;

// base::ToLower decodes every character; catalogue texts are mostly ASCII,
// which a plain loop lower-cases to the same result far faster.
std::string lowerCase(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return base::ToLower(text);
        }
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The key that marks a record whose metadata's signature was checked.
constexpr std::string_view kVerifiedKey = "signatureVerified";

std::shared_ptr<const CachedItems> withSearchFields(std::vector<models::RepoItem> items,
                                                    bool verified) {
    auto cached = std::make_shared<CachedItems>();
    cached->verified = verified;
    cached->items = std::move(items);
    cached->lowerDisplayNames.reserve(cached->items.size());
    cached->lowerDescriptions.reserve(cached->items.size());
    for (const auto& item : cached->items) {
        cached->lowerDisplayNames.push_back(lowerCase(item.DisplayName));
        cached->lowerDescriptions.push_back(lowerCase(item.Description));
    }
    return cached;
}

} // namespace

std::optional<std::filesystem::path> CacheFilePath(const std::filesystem::path& baseDir,
                                                   const std::string& sourceID) {
    if (sourceID.empty() || sourceID == "." || sourceID == ".." ||
        sourceID.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        return std::nullopt;
    }
    return storage::Layout(baseDir).RepoCacheFile(sourceID);
}

std::string EncodeCacheRecord(const std::string& sourceID,
                              const std::vector<models::RepoItem>& items,
                              bool verified) {
    // The RepoMetadata record, and the mark after it.
    base::json::Writer w(base::json::Style::Indented);
    w.BeginObject();
    w.Key("schemaVersion");
    w.String("1.0");
    w.Key("repoName");
    w.String(sourceID);
    w.Key("lastUpdated");
    w.String("");
    w.Key("totalCount");
    w.Int(static_cast<std::int64_t>(items.size()));
    w.Key("items");
    w.BeginArray();
    for (const auto& item : items) {
        models::WriteJSON(w, item);
    }
    w.EndArray();
    if (verified) {
        w.Key(kVerifiedKey);
        w.Bool(true);
    }
    w.EndObject();
    return w.take();
}

std::shared_ptr<const CachedItems> MetadataCache::Read(const std::filesystem::path& path) const {
    const std::string key = path.string();
    auto info = base::Stat(path);
    if (!info || info->isDir) {
        std::lock_guard lock(mu);
        entries.erase(key);
        return nullptr;
    }
    const Identity identity{info->dev, info->ino, info->size, info->mtimeNanos};
    {
        std::lock_guard lock(mu);
        if (auto it = entries.find(key); it != entries.end() && it->second.identity == identity) {
            return it->second.items;
        }
    }
    // Stat before reading: should the file change in between, the entry is
    // kept under the older identity and the next read sees the difference.
    const std::int64_t readAt = base::Time::Now().UnixNanos();
    auto text = base::ReadFile(path);
    if (!text) {
        return nullptr;
    }
    auto value = base::json::Parse(base::json::FirstValue(*text));
    if (!value) {
        return nullptr;
    }
    models::RepoMetadata metadata;
    if (!value->is_null() && !models::ReadJSON(*value, metadata)) {
        return nullptr;
    }
    const auto* flag = base::json::FindFold(*value, kVerifiedKey);
    const bool verified = flag != nullptr && flag->is_boolean() && flag->get<bool>();
    auto cached = withSearchFields(std::move(metadata.Items), verified);
    std::lock_guard lock(mu);
    if (readAt - identity.mtimeNanos >= kSettleNanos) {
        entries[key] = Entry{identity, cached};
    } else {
        entries.erase(key);
    }
    return cached;
}

base::Status MetadataCache::Write(const std::filesystem::path& path,
                                  const std::string& sourceID,
                                  std::vector<models::RepoItem> items,
                                  bool verified) const {
    const std::string record = EncodeCacheRecord(sourceID, items, verified);
    // A temporary name of its own per write: two updates at once never write
    // into each other's temporary file. The status is what the renamed file
    // keeps: device, inode, size and modification time.
    struct stat st {};
    DORVANE_TRY(base::WriteFileAtomic(
        path, record, {.mode = kCacheFileMode, .uniqueTemporary = true, .written = &st}));
    const Identity identity{st.st_dev,
                            st.st_ino,
                            st.st_size,
                            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                st.st_mtim.tv_nsec};
    auto cached = withSearchFields(std::move(items), verified);
    std::lock_guard lock(mu);
    entries[path.string()] = Entry{identity, std::move(cached)};
    return {};
}

} // namespace dorvane::templates
