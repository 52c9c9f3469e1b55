/*
 * Turns task summaries and the stamps of their records into the bytes of the index and back.
 * Entries are encoded singly and then joined, so the bytes of an entry can go from one index into
 * the next without being encoded again. EncodeTaskIndex frames them with magic, version and count
 * and ends with a checksum; DecodeTaskIndex tests that frame before Reader walks the entries. Both
 * sides must name the same fields with the same widths in the same order. No state outlives a
 * call, but returned views point into buffers the caller must keep.
 */
#include "storage/task_index.hpp"

#include "base/format.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace dorvane::storage {

namespace {

constexpr std::string_view kMagic = "dorvane task index\n";

// The bytes are taken as unsigned, since a negative char would flip the upper bits of the hash
// when widened.
std::uint64_t fnv1a(std::string_view data) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char c : data) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

// Copies the value as it lies in memory, so the width of T is part of the format; the casts at the
// calls fix that width.
template <typename T> void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

void putString(std::string& out, std::string_view text) {
    put(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Field by field, so that padding in base::Time cannot reach the file or its checksum.
void putTime(std::string& out, const base::Time& t) {
    put(out, t.unixSeconds);
    put(out, t.nanos);
    put(out, t.offset);
}

// Reads the index front to back; every read fails once the data runs out.
class Reader {
public:
    explicit Reader(std::string_view data) : rest(data) {}

    template <typename T> bool get(T& value) {
        if (rest.size() < sizeof(T)) {
            return false;
        }
        // Copied rather than cast, because a value after a string of odd length is not aligned.
        std::memcpy(&value, rest.data(), sizeof(T));
        rest.remove_prefix(sizeof(T));
        return true;
    }
    bool getString(std::string& text) {
        std::uint32_t size = 0;
        // The length is held against what is left before assign, so a wrong one cannot ask for
        // memory.
        if (!get(size) || rest.size() < size) {
            return false;
        }
        text.assign(rest.substr(0, size));
        rest.remove_prefix(size);
        return true;
    }
    bool getTime(base::Time& t) { return get(t.unixSeconds) && get(t.nanos) && get(t.offset); }
    bool empty() const { return rest.empty(); }
    std::size_t left() const { return rest.size(); }

private:
    std::string_view rest;
};

} // namespace

TaskSummary Summarize(const models::Task& task) {
    TaskSummary summary{
        task.ID, task.Status, task.ScenarioID, task.CreatedAt, task.CreatedAt, task.QueueSeq};
    // A step still without an end time adds nothing. A task created at 10:00 with steps ended at
    // 10:05 and 10:03 gets 10:05.
    for (const auto& step : task.PluginExecutions) {
        if (step.EndTime && summary.LastActivity < *step.EndTime) {
            summary.LastActivity = *step.EndTime;
        }
    }
    return summary;
}

base::Result<std::vector<TaskSummary>> Storage::ListTaskSummaries() {
    auto tasks = ListTasks(models::TaskFilter{});
    if (!tasks) {
        return tasks.error();
    }
    std::vector<TaskSummary> out;
    out.reserve(tasks->size());
    for (const auto& task : *tasks) {
        out.push_back(Summarize(task));
    }
    std::ranges::sort(out, {}, &TaskSummary::ID);
    return out;
}

RecordStamp RecordStamp::Of(const struct ::stat& st) {
    return {static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string EncodeTaskIndexEntry(const TaskIndexEntry& entry) {
    std::string out;
    const TaskSummary& s = entry.Summary;
    putString(out, s.ID);
    putString(out, s.Status);
    putString(out, s.ScenarioID);
    putTime(out, s.CreatedAt);
    putTime(out, s.LastActivity);
    // The flag tells no queue order from an order of 0: the first is written as 0 and 0, the
    // second as 1 and 0. Both take the same nine bytes.
    put(out, static_cast<std::uint8_t>(s.QueueSeq ? 1 : 0));
    put(out, s.QueueSeq.value_or(0));
    put(out, entry.Stamp.Inode);
    put(out, entry.Stamp.Size);
    put(out, entry.Stamp.ModifiedNanos);
    return out;
}

// Needs at least the four length bytes, as EncodeTaskIndexEntry writes them; the result is a view
// into `encoded`.
std::string_view TaskIndexEntryID(std::string_view encoded) {
    std::uint32_t size = 0;
    std::memcpy(&size, encoded.data(), sizeof(size));
    return encoded.substr(sizeof(size), size);
}

std::string EncodeTaskIndex(std::span<const std::string_view> entries,
                            std::vector<std::string_view>* placed) {
    std::size_t total = kMagic.size() + sizeof(kTaskIndexVersion) + sizeof(std::uint64_t) * 2;
    for (const auto entry : entries) {
        total += entry.size();
    }
    std::string out(kMagic);
    out.reserve(total);
    put(out, kTaskIndexVersion);
    put(out, static_cast<std::uint64_t>(entries.size()));
    const std::size_t first = out.size();
    for (const auto entry : entries) {
        out.append(entry);
    }
    // The hash is computed before put appends it, so it covers everything up to its own place.
    put(out, fnv1a(out));
    // Views are taken after the last append, since an append may move the text.
    if (placed != nullptr) {
        placed->clear();
        placed->reserve(entries.size());
        std::size_t at = first;
        for (const auto entry : entries) {
            placed->push_back(std::string_view(out).substr(at, entry.size()));
            at += entry.size();
        }
    }
    return out;
}

base::Result<std::vector<TaskIndexEntry>> DecodeTaskIndex(std::string_view data,
                                                          std::vector<std::string_view>* encoded) {
    if (!data.starts_with(kMagic)) {
        return base::Error("not a task index");
    }
    if (data.size() < kMagic.size() + sizeof(std::uint64_t)) {
        return base::Error("task index cut short");
    }
    const std::string_view body = data.substr(0, data.size() - sizeof(std::uint64_t));
    std::uint64_t hash = 0;
    std::memcpy(&hash, data.data() + body.size(), sizeof(hash));
    // Tested before any field is used, so a damaged length or count is not acted on.
    if (hash != fnv1a(body)) {
        return base::Error("task index damaged: its checksum does not match");
    }
    const std::string_view entries = body.substr(kMagic.size());
    Reader in(entries);
    std::uint32_t version = 0;
    std::uint64_t count = 0;
    if (!in.get(version) || !in.get(count)) {
        return base::Error("task index cut short");
    }
    if (version != kTaskIndexVersion) {
        return base::Errorf("task index version %d, not %d", version, kTaskIndexVersion);
    }
    std::vector<TaskIndexEntry> index;
    // No more entries than the data could hold (each takes over 60 bytes).
    index.reserve(std::min<std::uint64_t>(count, data.size() / 64));
    if (encoded != nullptr) {
        encoded->clear();
        encoded->reserve(index.capacity());
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t start = entries.size() - in.left();
        TaskIndexEntry entry;
        TaskSummary& s = entry.Summary;
        std::uint8_t queued = 0;
        std::int64_t seq = 0;
        if (!in.getString(s.ID) || !in.getString(s.Status) || !in.getString(s.ScenarioID) ||
            !in.getTime(s.CreatedAt) || !in.getTime(s.LastActivity) || !in.get(queued) ||
            !in.get(seq) || !in.get(entry.Stamp.Inode) || !in.get(entry.Stamp.Size) ||
            !in.get(entry.Stamp.ModifiedNanos)) {
            return base::Error("task index cut short");
        }
        if (queued != 0) {
            s.QueueSeq = seq;
        }
        // Strictly rising, so a repeated ID fails as well as a swapped pair.
        if (!index.empty() && !(index.back().Summary.ID < s.ID)) {
            return base::Error("task index entries out of order");
        }
        index.push_back(std::move(entry));
        if (encoded != nullptr) {
            encoded->push_back(entries.substr(start, entries.size() - in.left() - start));
        }
    }
    if (!in.empty()) {
        return base::Error("task index has data after its entries");
    }
    return index;
}

} // namespace dorvane::storage
