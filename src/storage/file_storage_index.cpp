// FileStorage's task index: read and settled against the tree at start, kept
// up to date by SaveTask and DeleteTask, written in the background.

#include "base/files.hpp"
#include "base/slices.hpp"
#include "base/unique_fd.hpp"
#include "log/logger.hpp"
#include "storage/file_storage.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <pthread.h>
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
    const std::size_t slices = base::SliceCount(names.size(), 4096);
    std::vector<std::vector<TaskIndexEntry>> parts(slices);
    base::ForEachSlice(names.size(), slices, [&](std::size_t from, std::size_t to, std::size_t k) {
        readSlice(from, to, parts[k]);
    });
    for (auto& part : parts) {
        out.insert(
            out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
}

base::Result<std::vector<TaskSummary>> FileStorage::ListTaskSummaries() {
    // indexWriteMu before mu, as FlushTaskIndex takes them.
    std::lock_guard writing(indexWriteMu);
    std::unique_lock lock(mu);
    // The index is read and decoded while the tree is listed and stat'ed.
    std::string text;
    std::vector<TaskIndexEntry> stored;
    std::vector<std::string_view> storedBytes;
    bool readable = false;
    auto readIndex = [&] {
        if (auto read = base::ReadFile(layout.TaskIndexFile()); read) {
            text = std::move(*read);
            if (auto decoded = DecodeTaskIndex(text, &storedBytes); decoded) {
                stored = std::move(*decoded);
                readable = true;
            } else {
                log::Warn("Task index unusable, rebuilding it from the task records",
                          {{"path", layout.TaskIndexFile().string()}, {"error", decoded.error()}});
            }
        } else if (!read.error().Is<base::NotFound>()) {
            log::Warn("Failed to read task index, rebuilding it from the task records",
                      {{"path", layout.TaskIndexFile().string()}, {"error", read.error()}});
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
    base::ForEachSlice(entries->size(),
                       base::SliceCount(entries->size(), 8192),
                       [&](std::size_t from, std::size_t to, std::size_t) { statSlice(from, to); });
    if (indexReader.joinable()) {
        indexReader.join();
    }

    // The listing and the index are both ordered by name: one pass pairs
    // them. The summaries of the entries kept go to the caller; the entries
    // stay as the file holds them.
    std::vector<TaskSummary> out;
    out.reserve(entries->size());
    std::vector<std::string_view> bytes;
    bytes.reserve(entries->size());
    std::vector<std::pair<std::string, RecordStamp>> unknown;
    std::size_t next = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        auto& [stamp, state] = stamps[i];
        if (state == kNoRecord) {
            continue;
        }
        std::string& name = (*entries)[i].name;
        while (next < stored.size() && stored[next].Summary.ID < name) {
            ++next;
        }
        if (state == 0 && next < stored.size() && stored[next].Summary.ID == name &&
            stored[next].Stamp == stamp) {
            out.push_back(std::move(stored[next].Summary));
            bytes.push_back(storedBytes[next]);
            ++next;
            ++kept;
        } else {
            unknown.emplace_back(std::move(name), stamp);
        }
    }
    std::string extra;
    if (!unknown.empty()) {
        std::vector<TaskIndexEntry> read;
        indexRecords(unknown, read);
        std::vector<std::pair<std::size_t, std::size_t>> spans; // in `extra`
        for (auto& entry : read) {
            const std::size_t at = extra.size();
            extra += EncodeTaskIndexEntry(entry);
            spans.emplace_back(at, extra.size() - at);
            out.push_back(std::move(entry.Summary));
        }
        for (const auto& [at, size] : spans) {
            bytes.push_back(std::string_view(extra).substr(at, size));
        }
        // Both in the order of the IDs, together.
        std::vector<std::size_t> order(out.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::ranges::sort(
            order, {}, [&](std::size_t i) -> const std::string& { return out[i].ID; });
        std::vector<TaskSummary> sortedOut;
        std::vector<std::string_view> sortedBytes;
        sortedOut.reserve(out.size());
        sortedBytes.reserve(out.size());
        for (const std::size_t i : order) {
            sortedOut.push_back(std::move(out[i]));
            sortedBytes.push_back(bytes[i]);
        }
        out = std::move(sortedOut);
        bytes = std::move(sortedBytes);
    }
    const bool behind = !readable || !unknown.empty() || kept != stored.size();
    if (behind) {
        log::Info("Task index settled against the task records",
                  {{"tasks", static_cast<std::int64_t>(out.size())},
                   {"from_index", static_cast<std::int64_t>(kept)},
                   {"read", static_cast<std::int64_t>(unknown.size())},
                   {"gone", static_cast<std::int64_t>(stored.size() - kept)}});
    }
    // The views stay valid: moving a string keeps its buffer.
    indexText = std::move(text);
    indexExtra = std::move(extra);
    indexBase = std::move(bytes);
    indexChanges.clear();
    stored = {};
    indexBehind.store(behind, std::memory_order_relaxed);
    if (!indexing) {
        indexing = true;
        // The writer never takes a signal: the server waits for SIGINT and
        // SIGTERM with sigwait, and this thread may start before it blocks
        // them, so it starts with every signal blocked.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            indexWriter =
                std::jthread([this](const std::stop_token& stop) { writeIndexLoop(stop); });
        } catch (const std::system_error& e) {
            // Without the thread the index is written when the storage goes.
            log::Warn("Failed to start the task index writer", {{"error", e.what()}});
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
        std::unique_lock lock(mu);
        if (!indexing || !indexBehind.exchange(false, std::memory_order_relaxed)) {
            return;
        }
        // The changes go into the ordered entries: a merge of two ordered
        // lists; the entries kept are copied as they are.
        std::vector<std::pair<std::string_view, std::string>> changes; // ID, entry or none
        changes.reserve(indexChanges.size());
        for (auto& [id, change] : indexChanges) {
            changes.emplace_back(id, change ? EncodeTaskIndexEntry(*change) : std::string());
        }
        std::ranges::sort(changes, {}, &std::pair<std::string_view, std::string>::first);
        std::vector<std::string_view> merged;
        merged.reserve(indexBase.size() + changes.size());
        auto old = indexBase.begin();
        for (const auto& [id, change] : changes) {
            while (old != indexBase.end() && TaskIndexEntryID(*old) < id) {
                merged.push_back(*old++);
            }
            if (old != indexBase.end() && TaskIndexEntryID(*old) == id) {
                ++old; // replaced or deleted
            }
            if (!change.empty()) {
                merged.push_back(change);
            }
        }
        merged.insert(merged.end(), old, indexBase.end());
        std::vector<std::string_view> placed;
        std::string encoded = EncodeTaskIndex(merged, &placed);
        // The views stay valid: moving a string keeps its buffer.
        indexText = std::move(encoded);
        indexBase = std::move(placed);
        indexExtra.clear();
        indexChanges.clear();
    }
    // Only this function and ListTaskSummaries change `indexText`, both
    // holding indexWriteMu: it is written without `mu`, so that saves go on.
    if (auto written = base::WriteFileAtomic(layout.TaskIndexFile(), indexText, filePerm);
        !written) {
        // The records are the truth: a missing or older index only makes the
        // next start read more of them.
        log::Warn("Failed to write task index",
                  {{"path", layout.TaskIndexFile().string()}, {"error", written.error()}});
        indexBehind.store(true, std::memory_order_relaxed);
    }
}

} // namespace dorvane::storage
