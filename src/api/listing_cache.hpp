#pragma once

// Encoded answers of the task listing, reused while the task table does not
// change. Each answer is kept under its query's key together with the table
// version it was built from, and served only while the table still has that
// version; a change to the table makes every kept answer stale at once. Only
// the most recently used few answers are kept, and answers larger than the
// byte budget are never kept.
//
// Also here: the entity tag of an answer built from a table version, and the
// If-None-Match comparison.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace dorvane::api {

// The paging and additions a listing asks for beyond its filter.
struct ListingShape {
    std::int64_t limit = 0; // 0: every matching task
    std::int64_t offset = 0;
    bool display = false; // each entry carries its task's display record
};

class ListingCache {
public:
    // At most `maxEntries` answers and `maxBytes` bytes of answers in all.
    // A cache with no entries allowed keeps nothing.
    ListingCache(std::size_t maxEntries, std::size_t maxBytes);

    // The answer kept for `key` at `version`; null when there is none.
    std::shared_ptr<const std::string> Find(const std::string& key, std::uint64_t version);
    // Keeps `body` as the answer for `key` at `version`, replacing an older
    // one, and drops the least recently used answers beyond the limits.
    void
    Store(const std::string& key, std::uint64_t version, std::shared_ptr<const std::string> body);

    std::size_t Entries() const;
    std::size_t Bytes() const;

private:
    struct Entry {
        std::string key;
        std::uint64_t version = 0;
        std::shared_ptr<const std::string> body;
    };

    const std::size_t maxEntries;
    const std::size_t maxBytes;
    mutable std::mutex mu;
    std::list<Entry> entries; // most recently used first
    std::size_t bytes = 0;
};

// The entity tag (with its quotes) of the answers built from table version
// `version` by a server whose run is named by `epoch`: the epoch keeps the
// tags of a restarted server, whose versions count from the start again,
// apart from those of the previous one.
std::string VersionETag(std::string_view epoch, std::uint64_t version);

// Whether the If-None-Match field value `field` names `etag` ("*", or a
// comma-separated list of tags compared without their weak prefix "W/").
bool ETagMatches(std::string_view field, std::string_view etag);

} // namespace dorvane::api
