/*
 * Keeps finished answers in a list ordered by use, with one mutex guarding the list and the byte
 * total. Find moves a hit to the front and Store inserts there, so the back is the next to be
 * evicted. `bytes` must equal the summed body sizes, so each insertion or removal adjusts it.
 * Bodies are shared, which lets a caller go on using one after its eviction.
 */
#include "api/listing_cache.hpp"

#include <utility>

namespace dorvane::api {

ListingCache::ListingCache(std::size_t entriesLimit, std::size_t bytesLimit)
    : maxEntries(entriesLimit), maxBytes(bytesLimit) {}

std::shared_ptr<const std::string> ListingCache::Find(const std::string& key,
                                                      std::uint64_t version) {
    std::lock_guard lock(mu);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->key != key) {
            continue;
        }
        if (it->version != version) {
            // Built from an older table: it can never be served again.
            bytes -= it->body->size();
            entries.erase(it);
            return nullptr;
        }
        // splice relinks the node without copying it, so `it` stays valid for the return.
        entries.splice(entries.begin(), entries, it);
        return it->body;
    }
    return nullptr;
}

void ListingCache::Store(const std::string& key,
                         std::uint64_t version,
                         std::shared_ptr<const std::string> body) {
    // A body over the whole budget would push out every other answer and then itself.
    if (!body || maxEntries == 0 || body->size() > maxBytes) {
        return;
    }
    std::lock_guard lock(mu);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->key == key) {
            if (it->version > version) {
                // A newer answer got here first.
                return;
            }
            bytes -= it->body->size();
            entries.erase(it);
            break;
        }
    }
    // The size is added before the move below empties `body`.
    bytes += body->size();
    entries.push_front(Entry{key, version, std::move(body)});
    // With a limit of 100, storing 50 beside 30 and an older 60 gives 140; dropping the 60 leaves
    // 80.
    while (entries.size() > maxEntries || bytes > maxBytes) {
        bytes -= entries.back().body->size();
        entries.pop_back();
    }
}

std::size_t ListingCache::Entries() const {
    std::lock_guard lock(mu);
    return entries.size();
}

std::size_t ListingCache::Bytes() const {
    std::lock_guard lock(mu);
    return bytes;
}

// Epoch "ab" and version 7 give "ab-7", quotes included.
std::string VersionETag(std::string_view epoch, std::uint64_t version) {
    std::string tag = "\"";
    tag += epoch;
    tag += '-';
    tag += std::to_string(version);
    tag += '"';
    return tag;
}

bool ETagMatches(std::string_view field, std::string_view etag) {
    constexpr std::string_view kBlanks = " \t";
    while (!field.empty()) {
        const std::size_t comma = field.find(',');
        std::string_view item = field.substr(0, comma);
        // The split ignores quotes, so a tag containing a comma cannot match.
        field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
        const std::size_t first = item.find_first_not_of(kBlanks);
        if (first == std::string_view::npos) {
            continue;
        }
        item = item.substr(first, item.find_last_not_of(kBlanks) - first + 1);
        if (item == "*") {
            return true;
        }
        if (item.starts_with("W/")) {
            item.remove_prefix(2);
        }
        if (item == etag) {
            return true;
        }
    }
    return false;
}

} // namespace dorvane::api
