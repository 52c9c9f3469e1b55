#pragma once

// The task index: what the task table needs of every stored task without its
// full record (ID, status, scenario, creation time, last activity, queue
// order), kept in one file beside tasks/ so that a start reads one file
// instead of decoding every task.json.
//
// The records stay the truth. Every entry carries the stamp (inode, size,
// modification time) of the task.json it was taken from; an entry whose
// record no longer has that stamp, a record without an entry and an entry
// without a record are all found at start (one directory listing and one
// stat per task) and settled from the records. An index that cannot be read,
// or that another version wrote, is ignored and built afresh.
//
// File format (native byte order; the file is a cache of this host's tree):
//   "dorvane task index\n", u32 version, u64 entry count, the entries, then
//   a u64 FNV-1a hash of everything before it. One entry: the strings ID,
//   status and scenario ID (each a u32 length and its bytes), the creation
//   time and the last activity (i64 seconds, i32 nanoseconds, i32 offset
//   each), a u8 flag and an i64 queue order, and the stamp (u64 inode, i64
//   size, i64 modification time in nanoseconds).

#include "base/error.hpp"
#include "storage/storage.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::storage {

inline constexpr std::uint32_t kTaskIndexVersion = 1;

// Which task.json an index entry was taken from. A replaced record (the
// file storage writes a new file and renames it into place) gets a new
// inode; a record edited in place a new size or modification time.
struct RecordStamp {
    std::uint64_t Inode = 0;
    std::int64_t Size = 0;
    std::int64_t ModifiedNanos = 0;

    static RecordStamp Of(const struct ::stat& st);
    bool operator==(const RecordStamp&) const = default;
};

struct TaskIndexEntry {
    TaskSummary Summary;
    RecordStamp Stamp;
};

// One entry as the index file holds it.
[[nodiscard]] std::string EncodeTaskIndexEntry(const TaskIndexEntry& entry);
// The task ID an encoded entry starts with.
[[nodiscard]] std::string_view TaskIndexEntryID(std::string_view encoded);
// A whole index of the encoded `entries`, in the order given; FileStorage
// writes them by task ID (the name of the task's directory), the order a
// directory listing comes in. `placed`, when given, receives where each
// entry is in the result (views into it).
[[nodiscard]] std::string EncodeTaskIndex(std::span<const std::string_view> entries,
                                          std::vector<std::string_view>* placed = nullptr);
// The entries, which must be ordered by task ID; fails on anything but a
// whole index of this version. `encoded`, when given, receives each entry's
// bytes (views into `data`).
[[nodiscard]] base::Result<std::vector<TaskIndexEntry>>
DecodeTaskIndex(std::string_view data, std::vector<std::string_view>* encoded = nullptr);

} // namespace dorvane::storage
