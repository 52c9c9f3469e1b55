#pragma once

// The metadata cache: <base>/repo-cache/<source ID>.json holds the items of
// one repository source as its last successful update received them, in a
// RepoMetadata record (schemaVersion "1.0", repoName the source ID,
// lastUpdated "", totalCount, items), followed by "signatureVerified": true
// when the update checked the repository's OpenPGP signature over the
// metadata those items came from (absent otherwise, as in files written
// before signatures existed). Directory mode 0755, files 0644.

#include "base/error.hpp"
#include "models/repo.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dorvane::templates {

// The cache file of `sourceID`, or nullopt when the ID is not a plain file
// name ("", ".", "..", or holding "/" or NUL) and so has no cache file.
std::optional<std::filesystem::path> CacheFilePath(const std::filesystem::path& baseDir,
                                                   const std::string& sourceID);

// The cache record's JSON text for `items` of `sourceID`.
std::string EncodeCacheRecord(const std::string& sourceID,
                              const std::vector<models::RepoItem>& items,
                              bool verified = false);

// The items of one cache file, with the lower-cased fields searches compare.
struct CachedItems {
    bool verified = false; // the metadata's signature was checked
    std::vector<models::RepoItem> items;
    std::vector<std::string> lowerDisplayNames;
    std::vector<std::string> lowerDescriptions;
};

// Reads and writes cache files, keeping each decoded file in memory until the
// file changes: the catalogue is read on every search, lookup and
// installation, and decoding thousands of items each time would dominate
// them. A file counts as unchanged while its device, inode, size and
// modification time are. A file read within a second of its last
// modification is not kept, because a second write inside one timestamp tick
// would not show in its modification time; a file this object wrote is kept
// at once, under the identity of the very file it wrote. Safe to use from
// several threads.
class MetadataCache {
public:
    // The items of the cache file at `path`; nullptr when it is missing or
    // cannot be decoded.
    std::shared_ptr<const CachedItems> Read(const std::filesystem::path& path) const;

    // Writes the cache record of `items` for `sourceID` (signature checked
    // or not: `verified`) to `path` (mode 0644)
    // through a temporary file of its own and one rename, so neither readers
    // nor a concurrent writer ever see a partly written file. On failure the
    // earlier file is left as it was.
    [[nodiscard]] base::Status Write(const std::filesystem::path& path,
                                     const std::string& sourceID,
                                     std::vector<models::RepoItem> items,
                                     bool verified = false) const;

private:
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        std::int64_t mtimeNanos = 0;
        bool operator==(const Identity&) const = default;
    };
    struct Entry {
        Identity identity;
        std::shared_ptr<const CachedItems> items;
    };

    mutable std::mutex mu;
    mutable std::map<std::string, Entry> entries;
};

} // namespace dorvane::templates
