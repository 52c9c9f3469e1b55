/*
 * Maps each archive path to the result of its last scan, under one mutex that every method takes.
 * A scan builds an identity from the file's stat data, asks Lookup, stores a fresh result after a
 * miss, and finally calls Retain with the paths it found. Lookup returns a copy, which stays valid
 * after the lock is released.
 */
#include "plugin/digest_cache.hpp"

namespace dorvane::plugin {

namespace {

// Far above any file system's timestamp granularity (ext4 and xfs record the
// kernel's coarse clock, a few milliseconds).
constexpr std::int64_t kRacyWindowNanos = 1'000'000'000;

std::int64_t nanos(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

} // namespace

ArchiveIdentity ArchiveIdentity::Of(const struct stat& st) {
    return {st.st_size, nanos(st.st_mtim), nanos(st.st_ctim), st.st_dev, st.st_ino};
}

std::optional<DigestCache::Entry> DigestCache::Lookup(const std::string& path,
                                                      const ArchiveIdentity& identity) const {
    std::lock_guard lock(mu);
    auto it = entries.find(path);
    // A changed archive is a miss, but its old entry stays until Store or Retain removes it.
    if (it == entries.end() || !(it->second.identity == identity)) {
        return std::nullopt;
    }
    return it->second;
}

void DigestCache::Store(const std::string& path, Entry entry, std::int64_t nowNanos) {
    std::lock_guard lock(mu);
    // Modified at 10.4 s and read at 11.0 s leaves 0.6 s, so nothing is kept and the older entry
    // goes too. A modification time in the future gives a negative difference and is treated
    // alike.
    if (nowNanos - entry.identity.mtimeNanos < kRacyWindowNanos) {
        entries.erase(path);
        return;
    }
    entries[path] = std::move(entry);
}

void DigestCache::Retain(const std::set<std::string>& paths) {
    std::lock_guard lock(mu);
    std::erase_if(entries, [&](const auto& item) { return !paths.contains(item.first); });
}

std::size_t DigestCache::Size() const {
    std::lock_guard lock(mu);
    return entries.size();
}

} // namespace dorvane::plugin
