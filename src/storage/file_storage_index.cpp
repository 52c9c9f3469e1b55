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
                               TaskIndex& out) const {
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
        for (auto& entry : part) {
            std::string id = entry.Summary.ID;
            out.insert_or_assign(std::move(id), std::move(entry));
        }
    }
}

base::Result<std::vector<TaskSummary>> FileStorage::ListTaskSummaries() {
    std::unique_lock lock(mu);
    TaskIndex stored;
    bool readable = false;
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
    // Every record is checked against its entry by one stat: an entry is
    // used only for the very file it was taken from.
    TaskIndex current;
    std::vector<std::pair<std::string, RecordStamp>> unknown;
    std::size_t kept = 0;
    for (auto& entry : *entries) {
        if (!entry.isDir) {
            continue;
        }
        const std::string record = entry.name + "/task.json";
        struct ::stat st {};
        if (::fstatat(tasksDir.get(), record.c_str(), &st, 0) != 0) {
            if (errno != ENOENT) {
                unknown.emplace_back(std::move(entry.name), RecordStamp{});
            }
            continue;
        }
        const RecordStamp stamp = RecordStamp::Of(st);
        if (auto node = stored.extract(entry.name); node && node.mapped().Stamp == stamp) {
            current.insert(std::move(node));
            ++kept;
        } else {
            unknown.emplace_back(std::move(entry.name), stamp);
        }
    }
    indexRecords(unknown, current);
    const bool behind = !readable || !unknown.empty() || !stored.empty();
    if (behind) {
        log::Info("Task index settled against the task records",
                  {{"tasks", static_cast<std::int64_t>(current.size())},
                   {"from_index", static_cast<std::int64_t>(kept)},
                   {"read", static_cast<std::int64_t>(unknown.size())},
                   {"gone", static_cast<std::int64_t>(stored.size())}});
    }

    std::vector<TaskSummary> out;
    out.reserve(current.size());
    for (const auto& [id, entry] : current) {
        out.push_back(entry.Summary);
    }
    taskIndex = std::move(current);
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
    std::string data;
    {
        std::shared_lock lock(mu);
        if (!indexing || !indexBehind.exchange(false, std::memory_order_relaxed)) {
            return;
        }
        data = EncodeTaskIndex(taskIndex);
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
