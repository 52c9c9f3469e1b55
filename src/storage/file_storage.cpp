/*
 * Keeps tasks and their side records as files below one base directory, each task in a directory
 * of its own. Methods given a task ID check it first and then take `mu`, shared for reading and
 * exclusive for writing or deleting. File contents are written through atomicWrite, which stages a
 * temporary file and renames it over the old one. While `indexing` is set, saving or deleting a
 * task also queues a change for the task index, under the same lock.
 */
#include "storage/file_storage.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/slices.hpp"
#include "log/logger.hpp"
#include "models/codec.hpp"
#include "storage/detail/common.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

namespace dorvane::storage {

namespace fs = std::filesystem;

namespace {

// Read, write and enter for the owner, nothing for group and others.
constexpr mode_t kDirPerm = 0700;

// The writer tells only that something could not be expressed, so after a failure the values are
// searched again to name the culprit: first the task's parameters, then the config of each
// execution in order. The generic message at the end covers a failure that neither search
// explains.
base::Result<std::string> encodeTask(const models::Task& task) {
    base::json::Writer w(base::json::Style::Indented);
    models::WriteJSON(w, task);
    if (w.ok()) {
        return w.take();
    }
    if (detail::HasNonFinite(task.Parameters)) {
        return detail::UnsupportedValue(task.Parameters);
    }
    for (const auto& execution : task.PluginExecutions) {
        if (detail::HasNonFinite(execution.Config)) {
            return detail::UnsupportedValue(execution.Config);
        }
    }
    return base::Error("json: unsupported value");
}

// A task artefact name reduced to its last element, so that a name from
// outside never reaches beyond the task's files directory.
std::string artefactName(std::string_view name) {
    // Trailing slashes have to go first, or "a/b/" would be reduced to nothing. As it is, it
    // becomes "a/b" and then "b".
    while (!name.empty() && name.back() == '/') {
        name.remove_suffix(1);
    }
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    // An empty name, or one made of slashes alone, turns into ".", which checkArtefactName
    // refuses.
    return name.empty() ? std::string(".") : std::string(name);
}

// A NUL byte would cut the path short in the system call, so it is refused
// along with the two names that denote directories.
base::Status checkArtefactName(const std::string& name) {
    if (name == "." || name == ".." || name.find('\0') != std::string::npos) {
        return base::Errorf("invalid filename: %s", name);
    }
    return {};
}

// An empty status list or an empty scenario ID sets no restriction on its side; when both are
// given, a task has to meet both.
bool keepTask(const models::Task& task, const models::TaskFilter& filter) {
    if (!filter.Statuses.empty() &&
        std::find(filter.Statuses.begin(), filter.Statuses.end(), task.Status) ==
            filter.Statuses.end()) {
        return false;
    }
    return filter.ScenarioID.empty() || filter.ScenarioID == task.ScenarioID;
}

} // namespace

FileStorage::FileStorage(const fs::path& base) : layout(base) {}

// Creates the directory tree before handing out the storage, so that ListTasks finds a tasks
// directory even when nothing has been saved yet. On a failure the caller gets no storage, but the
// directories made up to then remain.
base::Result<std::unique_ptr<FileStorage>> NewFileStorage(const std::string& baseDir) {
    auto expanded = base::ExpandPath(baseDir);
    if (!expanded) {
        log::Error("Failed to expand base directory path",
                   {{"base_dir", baseDir}, {"error", expanded.error()}});
        return base::Errorf("failed to expand base directory path: %w", expanded.error());
    }
    const fs::path base = *expanded;
    if (auto made = base::MakeDirs(base, kDirPerm); !made) {
        log::Error("Failed to create base directory",
                   {{"base_dir", base.string()}, {"error", made.error()}});
        return base::Errorf("failed to create base directory %s: %w", base.string(), made.error());
    }
    std::unique_ptr<FileStorage> storage(new FileStorage(base));
    const Layout& tree = storage->layout;
    for (const fs::path& dir : {tree.TasksDir(),
                                tree.TemplateScenariosDir(),
                                tree.TemplatePluginsDir(),
                                tree.CacheDir(),
                                tree.LogsDir()}) {
        if (auto made = base::MakeDirs(dir, kDirPerm); !made) {
            log::Error("Failed to create directory",
                       {{"directory", dir.string()}, {"error", made.error()}});
            return base::Errorf("failed to create directory %s: %w", dir.string(), made.error());
        }
    }
    return storage;
}

// Turns the stage at which the write failed into one of two messages. A failed rename is reported
// as such; any other failure, including an error that carries no stage, is reported as a failed
// write of the temporary file. Callers that want the stat data of the written file pass `status`;
// SaveTask does so for its index entry.
base::Status FileStorage::atomicWrite(const fs::path& path,
                                      std::string_view data,
                                      mode_t mode,
                                      struct ::stat* status) const {
    auto written = base::WriteFileAtomic(
        path, data, base::AtomicWriteOptions{.mode = mode, .written = status});
    if (written) {
        return {};
    }
    // Rebuilt for the log lines only; nothing here opens or removes that file.
    const std::string tempFile = path.string() + ".tmp";
    const auto* stage = written.error().As<base::AtomicWriteStage>();
    if (stage != nullptr && stage->step == base::AtomicWriteStage::Rename) {
        log::Error(
            "Failed to rename temporary file",
            {{"file_path", path.string()}, {"temp_file", tempFile}, {"error", written.error()}});
        return base::Errorf("failed to rename temporary file: %w", written.error());
    }
    log::Error("Failed to write temporary file",
               {{"file_path", path.string()}, {"temp_file", tempFile}, {"error", written.error()}});
    return base::Errorf("failed to write temporary file: %w", written.error());
}

// Tasks.

base::Status FileStorage::SaveTask(const models::Task& task) {
    DORVANE_TRY(detail::CheckTaskID(task.ID));
    // Held over the directories, the record and the index entry, so that DeleteTask cannot take
    // the directory away halfway and the index changes are queued in the same order as the files
    // change.
    std::unique_lock lock(mu);
    const fs::path pluginsDir = layout.TaskPluginsDir(task.ID);
    if (auto made = base::MakeDirs(pluginsDir, kDirPerm); !made) {
        log::Error(
            "Failed to create task plugins directory",
            {{"task_id", task.ID}, {"plugins_dir", pluginsDir.string()}, {"error", made.error()}});
        return base::Errorf("failed to create task plugins directory: %w", made.error());
    }
    const fs::path logsDir = layout.TaskLogsDir(task.ID);
    if (auto made = base::MakeDirs(logsDir, kDirPerm); !made) {
        log::Error("Failed to create task logs directory",
                   {{"task_id", task.ID}, {"logs_dir", logsDir.string()}, {"error", made.error()}});
        return base::Errorf("failed to create task logs directory: %w", made.error());
    }
    // A task that cannot be encoded fails here, before the write, so an earlier record stays as it
    // was. The directories made above remain.
    auto data = encodeTask(task);
    if (!data) {
        log::Error("Failed to marshal task", {{"task_id", task.ID}, {"error", data.error()}});
        return base::Errorf("failed to marshal task: %w", data.error());
    }
    // Filled in by the write itself, so the stamp in the index entry belongs to the file just
    // written and not to whatever a later stat would find.
    struct ::stat written {};
    DORVANE_TRY(atomicWrite(layout.TaskRecord(task.ID), *data, filePerm, &written));
    if (indexing) {
        // One entry is kept per task: a second save before the changes are consumed replaces the
        // first, and it also replaces a queued deletion of the same ID.
        indexChanges.insert_or_assign(task.ID,
                                      TaskIndexEntry{Summarize(task), RecordStamp::Of(written)});
        // Relaxed order makes the flag a mere hint that publishes no other data; code that acts on
        // it has to take `mu` before it looks at `indexChanges`.
        indexBehind.store(true, std::memory_order_relaxed);
    }
    return {};
}

// A full save under another name: the whole record is replaced, and since nothing checks that the
// task exists, an unknown ID creates it.
base::Status FileStorage::UpdateTask(const models::Task& task) {
    return SaveTask(task);
}

base::Result<models::Task> FileStorage::GetTask(const std::string& taskID) const {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::shared_lock lock(mu);
    return getTaskLocked(taskID);
}

// The caller must already hold `mu`, as GetTask and ListTasks do. Locking it again here is not an
// option, because a thread may not lock a shared mutex it already owns.
base::Result<models::Task> FileStorage::getTaskLocked(const std::string& taskID) const {
    const fs::path path = layout.TaskRecord(taskID);
    auto text = base::ReadFile(path);
    if (!text) {
        if (text.error().Is<base::NotFound>()) {
            log::Error("Task not found", {{"task_id", taskID}});
            // The NotFound payload lets callers tell a missing task from an unreadable one by
            // type, without comparing message texts.
            return base::Errorf("task %s not found", taskID).With(base::NotFound{});
        }
        log::Error("Failed to read task file",
                   {{"task_id", taskID}, {"task_path", path.string()}, {"error", text.error()}});
        return base::Errorf("failed to read task file %s: %w", path.string(), text.error());
    }
    auto task = models::FromJSON<models::Task>(*text);
    if (!task) {
        log::Error("Failed to unmarshal task", {{"task_id", taskID}, {"error", task.error()}});
        return base::Errorf("failed to unmarshal task: %w", task.error());
    }
    return task;
}

base::Status FileStorage::DeleteTask(const std::string& taskID) {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::unique_lock lock(mu);
    const fs::path dir = layout.TaskDir(taskID);
    if (auto removed = base::RemoveAll(dir); !removed) {
        log::Error("Failed to delete task directory",
                   {{"task_id", taskID}, {"task_dir", dir.string()}, {"error", removed.error()}});
        return base::Errorf(
            "failed to delete task directory %s: %w", dir.string(), removed.error());
    }
    if (indexing) {
        // An empty optional stands for a deletion. It overwrites a queued save of the same task,
        // which would otherwise put the deleted task back into the index.
        indexChanges.insert_or_assign(taskID, std::nullopt);
        indexBehind.store(true, std::memory_order_relaxed);
    }
    return {};
}

// Reads the records from disk, filters them, and applies the paging last, so `Limit` and `Offset`
// count matching tasks and not directories. If 4 of 10 tasks match, a limit of 2 with an offset of
// 1 returns the second and third match.
base::Result<std::vector<models::Task>>
FileStorage::ListTasks(const models::TaskFilter& filter) const {
    // This one shared lock also covers the threads started below: they call getTaskLocked without
    // locking, so it must be held until all slices are done.
    std::shared_lock lock(mu);
    auto entries = base::ListDir(layout.TasksDir());
    if (!entries) {
        log::Error("Failed to read task directory",
                   {{"task_dir", layout.TasksDir().string()}, {"error", entries.error()}});
        return base::Errorf("failed to read task directory: %w", entries.error());
    }
    // Reading and decoding the records is most of a start-up over a large
    // tree: large trees are read in as many contiguous slices as there are
    // cores, each on a thread of its own, and joined in directory order.
    auto readSlice = [&](std::size_t from, std::size_t to, std::vector<models::Task>& out) {
        // An upper bound, since plain files, unreadable records and filtered tasks take up no
        // place in the result.
        out.reserve(to - from);
        for (std::size_t i = from; i < to; ++i) {
            const auto& entry = (*entries)[i];
            if (!entry.isDir) {
                continue;
            }
            // A directory without a readable record is left out;
            // getTaskLocked has already logged why.
            auto task = getTaskLocked(entry.name);
            if (task && keepTask(*task, filter)) {
                out.push_back(std::move(*task));
            }
        }
    };
    const std::size_t slices = base::SliceCount(entries->size(), 4096);
    // Each slice appends to a list of its own, so no two threads change the same vector and no
    // further lock is needed.
    std::vector<std::vector<models::Task>> parts(slices);
    base::ForEachSlice(
        entries->size(), slices, [&](std::size_t from, std::size_t to, std::size_t k) {
            readSlice(from, to, parts[k]);
        });
    // Relies on there being at least one slice, even for an empty directory, as the first part is
    // taken without a check.
    std::vector<models::Task> tasks = std::move(parts[0]);
    for (std::size_t k = 1; k < slices; ++k) {
        tasks.insert(tasks.end(),
                     std::make_move_iterator(parts[k].begin()),
                     std::make_move_iterator(parts[k].end()));
    }
    detail::ApplyPaging(tasks, filter.Limit, filter.Offset);
    return tasks;
}

// Counts what ListTasks returns, so the records are read and decoded each time and the paging in
// the filter applies as well: with 4 matches and a limit of 2 the count is 2. A limit of 0 gives
// the full number.
base::Result<std::int64_t> FileStorage::CountTasks(const models::TaskFilter& filter) const {
    auto tasks = ListTasks(filter);
    if (!tasks) {
        return tasks.error();
    }
    return static_cast<std::int64_t>(tasks->size());
}

// Display record and creation parameters.

base::Status FileStorage::SaveDisplayInfo(const std::string& taskID,
                                          const models::DisplayInfo& info) {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::unique_lock lock(mu);
    const fs::path dir = layout.TaskDir(taskID);
    // Creates the task's directory when it is missing, so a display record can be saved before the
    // task record. Until that record exists, ListTasks leaves the directory out.
    if (auto made = base::MakeDirs(dir, kDirPerm); !made) {
        log::Error("Failed to create task directory",
                   {{"task_id", taskID}, {"task_dir", dir.string()}, {"error", made.error()}});
        return base::Errorf("failed to create task directory: %w", made.error());
    }
    // A display record holds text only, so encoding it cannot fail.
    return atomicWrite(
        layout.TaskDisplay(taskID), models::ToJSON(info, base::json::Style::Indented), filePerm);
}

base::Result<std::optional<models::DisplayInfo>>
FileStorage::GetDisplayInfo(const std::string& taskID) const {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::shared_lock lock(mu);
    const fs::path path = layout.TaskDisplay(taskID);
    auto text = base::ReadFile(path);
    if (!text) {
        if (text.error().Is<base::NotFound>()) {
            // Having no display record is an ordinary state, answered with an empty optional and
            // no log line. A file that cannot be read or decoded is an error.
            return std::optional<models::DisplayInfo>();
        }
        log::Error("Failed to read display info file",
                   {{"task_id", taskID}, {"path", path.string()}, {"error", text.error()}});
        return base::Errorf("failed to read display info file %s: %w", path.string(), text.error());
    }
    auto info = models::FromJSON<models::DisplayInfo>(*text);
    if (!info) {
        log::Error("Failed to unmarshal display info",
                   {{"task_id", taskID}, {"error", info.error()}});
        return base::Errorf("failed to unmarshal display info: %w", info.error());
    }
    return std::optional<models::DisplayInfo>(std::move(*info));
}

base::Status FileStorage::SaveTaskConfig(const std::string& taskID, const base::Value& config) {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::unique_lock lock(mu);
    const fs::path dir = layout.TaskDir(taskID);
    if (auto made = base::MakeDirs(dir, kDirPerm); !made) {
        log::Error("Failed to create task directory",
                   {{"task_id", taskID}, {"task_dir", dir.string()}, {"error", made.error()}});
        return base::Errorf("failed to create task directory: %w", made.error());
    }
    base::json::Writer w(base::json::Style::Indented);
    w.Value(config);
    // Checked before anything is written, so a config with a NaN or an infinity in it leaves the
    // stored file as it was.
    if (!w.ok()) {
        const base::Error err = detail::UnsupportedValue(config);
        log::Error("Failed to marshal task config", {{"task_id", taskID}, {"error", err}});
        return base::Errorf("failed to marshal task config: %w", err);
    }
    return atomicWrite(layout.TaskConfig(taskID), w.str(), filePerm);
}

base::Status FileStorage::SaveRunRecord(const std::string& taskID,
                                        const base::ProcessGroupRecord& record) {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    // The lock has to come before the check below. DeleteTask takes it too, so the directory
    // cannot be deleted by this storage between the check and the write.
    std::unique_lock lock(mu);
    // Never creates the task's directory: a task deleted meanwhile stays gone.
    if (auto dir = base::Stat(layout.TaskDir(taskID)); !dir) {
        return base::Errorf("failed to save run record: %w", dir.error());
    }
    base::json::Writer w(base::json::Style::Indented);
    w.BeginObject();
    // GetRunRecord reads these three keys with exact spelling and case, so a key changed here has
    // to be changed there as well.
    w.Key("pgid");
    w.Int(record.pgid);
    w.Key("start_ticks");
    // The unsigned count is stored as a signed integer and cast back in GetRunRecord. Both casts
    // keep the bit pattern, so the value survives the round trip.
    w.Int(static_cast<std::int64_t>(record.startTicks));
    w.Key("boot_id");
    w.String(record.bootID);
    w.EndObject();
    return atomicWrite(layout.TaskRunRecord(taskID), w.str(), filePerm);
}

base::Result<std::optional<base::ProcessGroupRecord>>
FileStorage::GetRunRecord(const std::string& taskID) const {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::shared_lock lock(mu);
    const fs::path path = layout.TaskRunRecord(taskID);
    auto text = base::ReadFile(path);
    if (!text) {
        if (text.error().Is<base::NotFound>()) {
            return std::optional<base::ProcessGroupRecord>();
        }
        return base::Errorf("failed to read run record %s: %w", path.string(), text.error());
    }
    auto value = base::json::Parse(*text);
    // Malformed text and valid JSON of another kind, such as a list, give the same message; the
    // parser's own error is not passed on.
    if (!value || !value->is_object()) {
        return base::Errorf("failed to read run record %s: not a JSON object", path.string());
    }
    std::int64_t pgid = 0;
    std::int64_t ticks = 0;
    base::ProcessGroupRecord record;
    DORVANE_TRY(base::json::ReadInt(*value, "pgid", base::json::Keys::Exact, pgid));
    DORVANE_TRY(base::json::ReadInt(*value, "start_ticks", base::json::Keys::Exact, ticks));
    DORVANE_TRY(base::json::ReadString(*value, "boot_id", base::json::Keys::Exact, record.bootID));
    record.pgid = static_cast<int>(pgid);
    record.startTicks = static_cast<std::uint64_t>(ticks);
    return std::optional(record);
}

base::Status FileStorage::DeleteRunRecord(const std::string& taskID) {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::unique_lock lock(mu);
    // A file that is already gone counts as success, so the call may be repeated or made for a
    // task that has no run record.
    if (::unlink(layout.TaskRunRecord(taskID).c_str()) != 0 && errno != ENOENT) {
        return base::PathError("remove", layout.TaskRunRecord(taskID).string(), errno);
    }
    return {};
}

base::Result<std::optional<base::Value>>
FileStorage::GetTaskConfig(const std::string& taskID) const {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::shared_lock lock(mu);
    const fs::path path = layout.TaskConfig(taskID);
    auto text = base::ReadFile(path);
    if (!text) {
        if (text.error().Is<base::NotFound>()) {
            return std::optional<base::Value>();
        }
        log::Error("Failed to read task config file",
                   {{"task_id", taskID}, {"path", path.string()}, {"error", text.error()}});
        return base::Errorf("failed to read task config file %s: %w", path.string(), text.error());
    }
    auto config = base::json::Parse(*text);
    // JSON that is neither an object nor null is turned into an error in the same result, so the
    // block below logs and reports it just like malformed text.
    if (config && !config->is_object() && !config->is_null()) {
        config = std::unexpected(
            base::Errorf("cannot unmarshal %s into a map", base::TypeName(*config)));
    }
    if (!config) {
        log::Error("Failed to unmarshal task config",
                   {{"task_id", taskID}, {"error", config.error()}});
        return base::Errorf("failed to unmarshal task config: %w", config.error());
    }
    // A file holding `null` gives the same answer as no file at all, which leaves callers a single
    // "no config" case to handle.
    if (config->is_null()) {
        return std::optional<base::Value>();
    }
    return std::optional<base::Value>(std::move(*config));
}

// Task artefacts: no log lines, the caller reports.

base::Status FileStorage::SaveTaskFile(const std::string& taskID,
                                       const std::string& name,
                                       std::string_view data) {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::unique_lock lock(mu);
    const fs::path dir = layout.TaskDir(taskID);
    if (auto made = base::MakeDirs(dir, kDirPerm); !made) {
        return base::Errorf("failed to create task directory: %w", made.error());
    }
    const fs::path filesDir = layout.TaskFilesDir(taskID);
    if (auto made = base::MakeDirs(filesDir, kDirPerm); !made) {
        return base::Errorf("failed to create task files directory: %w", made.error());
    }
    // The name is reduced first and checked afterwards: "../../x" becomes "x" and is stored in the
    // files directory, while "a/.." becomes ".." and is refused.
    const std::string fileName = artefactName(name);
    DORVANE_TRY(checkArtefactName(fileName));
    return atomicWrite(filesDir / fileName, data, filePerm);
}

base::Result<std::string> FileStorage::GetTaskFile(const std::string& taskID,
                                                   const std::string& name) const {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::shared_lock lock(mu);
    // Reduced in the same way as in SaveTaskFile, so the name used for saving finds the file
    // again. It follows that "out/report.txt" and "report.txt" denote one file.
    const std::string fileName = artefactName(name);
    DORVANE_TRY(checkArtefactName(fileName));
    const fs::path path = layout.TaskFilesDir(taskID) / fileName;
    auto data = base::ReadFile(path);
    if (!data) {
        if (data.error().Is<base::NotFound>()) {
            return base::Errorf("task file %s not found for task %s", fileName, taskID)
                .With(base::NotFound{});
        }
        return base::Errorf("failed to read task file %s: %w", path.string(), data.error());
    }
    return data;
}

base::Result<std::vector<std::string>> FileStorage::ListTaskFiles(const std::string& taskID) const {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::shared_lock lock(mu);
    auto entries = base::ListDir(layout.TaskFilesDir(taskID));
    if (!entries) {
        if (entries.error().Is<base::NotFound>()) {
            // SaveTaskFile creates this directory on first use, so its absence means that no
            // artefact was saved. A task that does not exist gives the same empty list.
            return std::vector<std::string>();
        }
        return base::Errorf("failed to read task files directory: %w", entries.error());
    }
    std::vector<std::string> names;
    for (auto& entry : *entries) {
        // Subdirectories are left out, and the names keep the order in which ListDir gave them.
        if (!entry.isDir) {
            names.push_back(std::move(entry.name));
        }
    }
    return names;
}

base::Status FileStorage::DeleteTaskFile(const std::string& taskID, const std::string& name) {
    DORVANE_TRY(detail::CheckTaskID(taskID));
    std::unique_lock lock(mu);
    const std::string fileName = artefactName(name);
    DORVANE_TRY(checkArtefactName(fileName));
    const fs::path path = layout.TaskFilesDir(taskID) / fileName;
    // In contrast to DeleteRunRecord, a missing file is an error here. It carries the NotFound
    // payload, so the caller can tell it from a failed removal.
    if (auto removed = base::Remove(path); !removed) {
        if (removed.error().Is<base::NotFound>()) {
            return base::Errorf("task file %s not found for task %s", fileName, taskID)
                .With(base::NotFound{});
        }
        return base::Errorf("failed to delete task file %s: %w", path.string(), removed.error());
    }
    return {};
}

} // namespace dorvane::storage
