#pragma once

// Remembers what discovery learnt from each archive, so that a rescan does
// not re-hash (or even reopen) archives that have not changed, whether they
// loaded or were refused (a broken archive is not inflated again on every
// lookup miss). An archive is
// taken as unchanged while its path, size, modification time, inode (with
// device) and status-change time are; the template installer replaces
// archives by renaming a new file into place, which always gives a new inode,
// and a change of permissions shows in the status-change time.

#include "base/error.hpp"
#include "plugin/interfaces.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace dorvane::plugin {

struct ArchiveIdentity {
    off_t size = 0;
    std::int64_t mtimeNanos = 0;
    std::int64_t ctimeNanos = 0;
    dev_t dev = 0;
    ino_t ino = 0;

    static ArchiveIdentity Of(const struct stat& st);
    bool operator==(const ArchiveIdentity&) const = default;
};

// Thread-safe: concurrent discoveries share one cache.
class DigestCache {
public:
    struct Entry {
        ArchiveIdentity identity;
        std::string digest;               // full lowercase hex SHA-256
        PluginDefinitionPtr definition;   // null when the archive did not load
        std::optional<base::Error> error; // why it did not load, when it did not
    };

    // The entry for `path` when it was recorded for exactly `identity`.
    std::optional<Entry> Lookup(const std::string& path, const ArchiveIdentity& identity) const;

    // Records `entry` for `path`, unless the archive was modified too recently
    // to trust its timestamp: a rewrite within the file system's timestamp
    // granularity could keep size, times and inode while changing the bytes.
    // (The status-change time is part of the identity but not of this test:
    // it cannot be set back, so an archive unpacked with its original
    // modification time would otherwise look new for a second.)
    // `nowNanos` is the wall-clock time before the archive was read.
    void Store(const std::string& path, Entry entry, std::int64_t nowNanos);

    // Forgets every archive not in `paths` (removed since the last scan).
    void Retain(const std::set<std::string>& paths);

    std::size_t Size() const;

private:
    mutable std::mutex mu;
    std::map<std::string, Entry> entries;
};

} // namespace dorvane::plugin
