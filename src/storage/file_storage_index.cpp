// FileStorage's task index: read and settled against the tree at start, kept
// up to date by SaveTask and DeleteTask, written in the background.

#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "log/logger.hpp"
#include "storage/file_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <system_error>
#include <utility>

namespace dorvane::storage {

namespace fs = std::filesystem;

namespace {

// How long the index may lag behind the records after a change: changes in
// this window are written together. A start after a crash in it settles the
// difference from the records.
constexpr auto kIndexWriteDelay = std::chrono::seconds{5};

} // namespace

FileStorage::~FileStorage() {
    if (indexWriter.joinable()) {
        indexWriter.request_stop();
        indexWriter.join();
    }
    FlushTaskIndex();
}

void FileStorage::indexRecords(const std::vector<std::pair<std::string, RecordStamp>>& names,
                               std::vector<TaskIndexEntry>& out) const {
    auto readSlice = [&](std::size_t from, std::size_t to, std::vector<TaskIndexEntry>& read) {
        for (std::size_t i = from; i < to; ++i) {
            const auto& [name, stamp] = names[i];
            // A record that cannot be read is left out, as ListTasks leaves
            // it out; getTaskLocked has logged why.
            auto task = getTaskLocked(name);
            if (!task) {
                continue;
            }
            // The record is found by its directory's name; one that names
            // another task cannot be.
            if (task->ID != name) {
                log::Warn("Task record names another task than its directory",
                          {{"task_dir", layout.TaskDir(name).string()}, {"task_id", task->ID}});
                continue;
            }
            read.push_back({Summarize(*task), stamp});
        }
    };
    constexpr std::size_t kSliceMin = 4096;
    const std::size_t count = names.size();
    const std::size_t slices = std::clamp<std::size_t>(
        std::min<std::size_t>(std::thread::hardware_concurrency(), count / kSliceMin), 1, 8);
    std::vector<std::vector<TaskIndexEntry>> parts(slices);
    {
        std::vector<std::jthread> readers;
        for (std::size_t k = 1; k < slices; ++k) {
            auto read = [&, k] {
                readSlice(count * k / slices, count * (k + 1) / slices, parts[k]);
            };
            try {
                readers.emplace_back(read);
            } catch (const std::system_error&) {
                read();
            }
        }
        readSlice(0, count / slices, parts[0]);
    }
    for (auto& part : parts) {
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
}

base::Result<std::vector<TaskSummary>> FileStorage::ListTaskSummaries() {
    // indexWriteMu before mu, as FlushTaskIndex takes them.
    std::lock_guard writing(indexWriteMu);
    std::unique_lock lock(mu);
    // The index is read and decoded while the tree is listed and stat'ed.
    std::vector<TaskIndexEntry> stored;
    bool readable = false;
    auto readIndex = [&] {
        if (auto text = base::ReadFile(layout.TaskIndexFile()); text) {
            if (auto decoded = DecodeTaskIndex(*text); decoded) {
                stored = std::move(*decoded);
                readable = true;
            } else {
                log::Warn("Task index unusable, rebuilding it from the task records",
                          {{"path", layout.TaskIndexFile().string()}, {"error", decoded.error()}});
            }
        } else if (!text.error().Is<base::NotFound>()) {
            log::Warn("Failed to read task index, rebuilding it from the task records",
                      {{"path", layout.TaskIndexFile().string()}, {"error", text.error()}});
        }
    };
    std::jthread indexReader;
    try {
        indexReader = std::jthread(readIndex);
    } catch (const std::system_error&) {
        readIndex();
    }

    auto entries = base::ListDir(layout.TasksDir());
    if (!entries) {
        log::Error("Failed to read task directory",
                   {{"task_dir", layout.TasksDir().string()}, {"error", entries.error()}});
        return base::Errorf("failed to read task directory: %w", entries.error());
    }
    const base::UniqueFd tasksDir(
        ::open(layout.TasksDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (tasksDir.get() < 0) {
        return base::PathError("open", layout.TasksDir(), errno);
    }
    // One stat per record, in slices on as many threads as there are cores:
    // an entry is used only for the very file it was taken from. A folder
    // without a record has no stamp and is no task.
    constexpr int kNoRecord = -1;
    constexpr int kUnreadable = -2;
    std::vector<std::pair<RecordStamp, int>> stamps(entries->size(), {RecordStamp{}, kNoRecord});
    auto statSlice = [&](std::size_t from, std::size_t to) {
        std::string record;
        for (std::size_t i = from; i < to; ++i) {
            const auto& entry = (*entries)[i];
            if (!entry.isDir) {
                continue;
            }
            record.assign(entry.name).append("/task.json");
            struct ::stat st {};
            if (::fstatat(tasksDir.get(), record.c_str(), &st, 0) == 0) {
                stamps[i] = {RecordStamp::Of(st), 0};
            } else if (errno != ENOENT) {
                stamps[i].second = kUnreadable;
            }
        }
    };
    {
        constexpr std::size_t kSliceMin = 8192;
        const std::size_t count = entries->size();
        const std::size_t slices = std::clamp<std::size_t>(
            std::min<std::size_t>(std::thread::hardware_concurrency(), count / kSliceMin), 1, 8);
        std::vector<std::jthread> statters;
        for (std::size_t k = 1; k < slices; ++k) {
            auto run = [&, k] { statSlice(count * k / slices, count * (k + 1) / slices); };
            try {
                statters.emplace_back(run);
            } catch (const std::system_error&) {
                run();
            }
        }
        statSlice(0, count / slices);
    }
    if (indexReader.joinable()) {
        indexReader.join();
    }

    // The listing and the index are both ordered by name: one pass pairs
    // them.
    std::vector<TaskIndexEntry> current;
    current.reserve(entries->size());
    std::vector<std::pair<std::string, RecordStamp>> unknown;
    auto next = stored.begin();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        auto& [stamp, state] = stamps[i];
        if (state == kNoRecord) {
            continue;
        }
        std::string& name = (*entries)[i].name;
        while (next != stored.end() && next->Summary.ID < name) {
            ++next;
        }
        if (state == 0 && next != stored.end() && next->Summary.ID == name &&
            next->Stamp == stamp) {
            current.push_back(std::move(*next++));
            ++kept;
        } else {
            unknown.emplace_back(std::move(name), stamp);
        }
    }
    if (!unknown.empty()) {
        indexRecords(unknown, current);
        std::ranges::sort(current, {}, [](const TaskIndexEntry& e) { return e.Summary.ID; });
    }
    const bool behind = !readable || !unknown.empty() || kept != stored.size();
    if (behind) {
        log::Info("Task index settled against the task records",
                  {{"tasks", static_cast<std::int64_t>(current.size())},
                   {"from_index", static_cast<std::int64_t>(kept)},
                   {"read", static_cast<std::int64_t>(unknown.size())},
                   {"gone", static_cast<std::int64_t>(stored.size() - kept)}});
    }

    std::vector<TaskSummary> out;
    out.reserve(current.size());
    for (const auto& entry : current) {
        out.push_back(entry.Summary);
    }
    indexBase = std::move(current);
    indexChanges.clear();
    indexBehind.store(behind, std::memory_order_relaxed);
    if (!indexing) {
        indexing = true;
        try {
            indexWriter = std::jthread([this](const std::stop_token& stop) { writeIndexLoop(stop); });
        } catch (const std::system_error& e) {
            // Without the thread the index is written when the storage goes.
            log::Warn("Failed to start the task index writer", {{"error", e.what()}});
        }
    }
    if (behind) {
        std::lock_guard wake(indexWakeMu);
        indexUrgent = true;
    }
    indexWake.notify_all();
    return out;
}

void FileStorage::writeIndexLoop(const std::stop_token& stop) {
    std::unique_lock wake(indexWakeMu);
    while (!stop.stop_requested()) {
        // Changes are looked for now and then rather than signalled: a save
        // then costs no more than setting a flag.
        indexWake.wait_for(wake, stop, kIndexWriteDelay, [&] { return indexUrgent; });
        indexUrgent = false;
        if (stop.stop_requested()) {
            return;
        }
        if (indexBehind.load(std::memory_order_relaxed)) {
            wake.unlock();
            FlushTaskIndex();
            wake.lock();
        }
    }
}

void FileStorage::FlushTaskIndex() {
    std::lock_guard writing(indexWriteMu);
    {
        // The changes go into the ordered entries: a merge of two ordered
        // lists, the entries moved, not copied.
        std::unique_lock lock(mu);
        if (!indexing || !indexBehind.exchange(false, std::memory_order_relaxed)) {
            return;
        }
        std::vector<std::pair<const std::string*, std::optional<TaskIndexEntry>*>> changes;
        changes.reserve(indexChanges.size());
        for (auto& [id, change] : indexChanges) {
            changes.emplace_back(&id, &change);
        }
        std::ranges::sort(changes, {}, [](const auto& c) -> const std::string& { return *c.first; });
        std::vector<TaskIndexEntry> merged;
        merged.reserve(indexBase.size() + changes.size());
        auto old = indexBase.begin();
        for (auto& [id, change] : changes) {
            while (old != indexBase.end() && old->Summary.ID < *id) {
                merged.push_back(std::move(*old++));
            }
            if (old != indexBase.end() && old->Summary.ID == *id) {
                ++old; // replaced or deleted
            }
            if (*change) {
                merged.push_back(std::move(**change));
            }
        }
        std::move(old, indexBase.end(), std::back_inserter(merged));
        indexBase = std::move(merged);
        indexChanges.clear();
    }
    std::string data;
    {
        // Only this function changes `indexBase`, and it holds indexWriteMu.
        std::shared_lock lock(mu);
        std::vector<const TaskIndexEntry*> entries;
        entries.reserve(indexBase.size());
        for (const auto& entry : indexBase) {
            entries.push_back(&entry);
        }
        data = EncodeTaskIndex(entries);
    }
    if (auto written = base::WriteFileAtomic(layout.TaskIndexFile(), data, filePerm); !written) {
        // The records are the truth: a missing or older index only makes the
        // next start read more of them.
        log::Warn("Failed to write task index",
                  {{"path", layout.TaskIndexFile().string()}, {"error", written.error()}});
        indexBehind.store(true, std::memory_order_relaxed);
    }
}

} // namespace dorvane::storage
