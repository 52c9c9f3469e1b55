#pragma once

// FileStorage keeps the server's state in plain files under one base
// directory, laid out as storage::Layout names it; there is no cache, every
// call goes to disk. It reads and writes the task directories (records,
// logs/ with daily files <YYYY-MM-DD>.log, files/) and the scenario documents
// (*.yaml in template/scenarios); it creates tasks/, template/scenarios/,
// template/plugins/, cache/ and logs/ empty.
//
// Directories are created 0700 and files 0600. Records are replaced
// atomically and durably; log files are appended to with one write per entry.
// One reader/writer lock serialises the operations of an object within the
// process, including its disk I/O.

#include "models/ambiguous_id_error.hpp"
#include "storage/layout.hpp"
#include "storage/storage.hpp"
#include "storage/task_index.hpp"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace dorvane::storage {

class FileStorage;

inline constexpr std::uint64_t kDefaultMaxLogOutput = 64ULL * 1024 * 1024;

// Expands `baseDir` ("~/" and relative paths) and creates the fixed
// directories of the tree (mode 0700; existing ones are kept as they are).
[[nodiscard]] base::Result<std::unique_ptr<FileStorage>> NewFileStorage(const std::string& baseDir);

class FileStorage final : public Storage {
public:
    FileStorage(const FileStorage&) = delete;
    FileStorage& operator=(const FileStorage&) = delete;
    // Writes the task index if it is behind the records.
    ~FileStorage() override;

    [[nodiscard]] base::Status ClearTaskLogs(const std::string& taskID) override;
    [[nodiscard]] base::Result<std::int64_t>
    CountTasks(const models::TaskFilter& filter) const override;
    [[nodiscard]] base::Result<std::vector<std::string>>
    DeleteScenario(const std::string& identifier) override;
    [[nodiscard]] base::Status DeleteTask(const std::string& taskID) override;
    [[nodiscard]] base::Status DeleteTaskFile(const std::string& taskID,
                                              const std::string& name) override;
    [[nodiscard]] base::Result<std::optional<models::DisplayInfo>>
    GetDisplayInfo(const std::string& taskID) const override;
    [[nodiscard]] base::Result<FoundScenario>
    FindScenario(const std::string& identifier) const override;
    [[nodiscard]] base::Result<models::Task> GetTask(const std::string& taskID) const override;
    [[nodiscard]] base::Result<std::optional<base::Value>>
    GetTaskConfig(const std::string& taskID) const override;
    [[nodiscard]] base::Result<std::string> GetTaskFile(const std::string& taskID,
                                                        const std::string& name) const override;
    [[nodiscard]] base::Result<std::vector<models::LogEntry>>
    GetTaskLogs(const std::string& taskID, const models::LogFilter& filter) const override;
    [[nodiscard]] base::Result<std::int64_t> WriteTaskLogsJSON(const std::string& taskID,
                                                               const models::LogFilter& filter,
                                                               int fd) const override;
    [[nodiscard]] base::Result<std::vector<models::Scenario>> ListScenarios() const override;
    [[nodiscard]] base::Result<std::vector<std::string>>
    ListTaskFiles(const std::string& taskID) const override;
    [[nodiscard]] base::Result<std::vector<models::Task>>
    ListTasks(const models::TaskFilter& filter) const override;
    [[nodiscard]] base::Status SaveDisplayInfo(const std::string& taskID,
                                               const models::DisplayInfo& info) override;
    [[nodiscard]] base::Status SaveScenario(models::Scenario& scenario) override;
    [[nodiscard]] base::Status SaveTask(const models::Task& task) override;
    [[nodiscard]] base::Status SaveTaskConfig(const std::string& taskID,
                                              const base::Value& config) override;
    [[nodiscard]] base::Status SaveTaskFile(const std::string& taskID,
                                            const std::string& name,
                                            std::string_view data) override;
    [[nodiscard]] base::Status SaveTaskLog(const std::string& taskID,
                                           const models::LogEntry& entry) override;
    [[nodiscard]] base::Status UpdateScenario(models::Scenario& scenario) override;
    [[nodiscard]] base::Status UpdateTask(const models::Task& task) override;
    [[nodiscard]] base::Result<std::filesystem::path>
    PrepareTaskStepOutput(const std::string& taskID, std::size_t index) override;
    [[nodiscard]] base::Status SaveTaskLogOutput(const std::string& taskID,
                                                 const models::LogEntry& entry,
                                                 const std::filesystem::path& outputPath) override;

    // Reads the task index, settles it against the tree (task_index.hpp) and
    // keeps it from then on: every record saved or task deleted updates it,
    // and a background thread writes it a few seconds after a change (at
    // once when the start found it behind).
    [[nodiscard]] base::Result<std::vector<TaskSummary>> ListTaskSummaries() override;
    void FlushTaskIndex() override;

    // The most bytes of one run's output a log entry keeps (server.limits.
    // max_log_size); 0 keeps all. Set before the storage is shared.
    void SetMaxLogOutput(std::uint64_t bytes) { maxLogOutput = bytes; }
    std::uint64_t LogBytesWritten() const override {
        return logBytes.load(std::memory_order_relaxed);
    }

    // The tree under the (expanded) base directory.
    [[nodiscard]] base::Status SaveRunRecord(const std::string& taskID,
                                             const base::ProcessGroupRecord& record) override;
    [[nodiscard]] base::Result<std::optional<base::ProcessGroupRecord>>
    GetRunRecord(const std::string& taskID) const override;
    [[nodiscard]] base::Status DeleteRunRecord(const std::string& taskID) override;

    const Layout& Paths() const { return layout; }

private:
    friend base::Result<std::unique_ptr<FileStorage>> NewFileStorage(const std::string& baseDir);
    explicit FileStorage(const std::filesystem::path& base);

    [[nodiscard]] base::Status atomicWrite(const std::filesystem::path& path,
                                           std::string_view data,
                                           mode_t mode,
                                           struct ::stat* written = nullptr) const;
    // Reads the records the index does not hold (or holds from an older
    // file), on one thread per core for many, and adds them to `index`.
    void indexRecords(const std::vector<std::pair<std::string, RecordStamp>>& names,
                      std::vector<TaskIndexEntry>& out) const;
    void writeIndexLoop(const std::stop_token& stop);
    [[nodiscard]] base::Result<models::Task> getTaskLocked(const std::string& taskID) const;
    [[nodiscard]] base::Status saveScenarioLocked(models::Scenario& scenario);
    [[nodiscard]] base::Result<FoundScenario>
    getScenarioLocked(const std::string& identifier) const;
    [[nodiscard]] base::Result<std::vector<std::string>>
    findScenariosByNameInDir(const std::string& name, const std::filesystem::path& dir) const;
    [[nodiscard]] base::Result<std::vector<models::MatchInfo>>
    findScenariosByContentIDInDir(const std::string& identifier,
                                  const std::filesystem::path& dir) const;
    [[nodiscard]] base::Result<std::vector<models::LogEntry>>
    readLogFile(const std::filesystem::path& path, const models::LogFilter& filter) const;

    Layout layout;
    std::uint64_t maxLogOutput = kDefaultMaxLogOutput;
    std::atomic<std::uint64_t> logBytes{0}; // task log bytes appended by this process
    mode_t filePerm = 0600;
    mutable std::shared_mutex mu;

    // The task index, once ListTaskSummaries has read it; under `mu`.
    bool indexing = false;
    // Every entry as the file holds it, ordered by task ID: views into
    // `indexText` (the file as read or last written) and `indexExtra`
    // (entries of records read at start).
    std::vector<std::string_view> indexBase;
    std::string indexText;
    std::string indexExtra;
    // Saved (an entry) and deleted (none) since, by task ID.
    std::unordered_map<std::string, std::optional<TaskIndexEntry>> indexChanges;
    std::atomic<bool> indexBehind{false}; // `index` has changes the file lacks
    std::mutex indexWriteMu;              // one write of the file at a time
    std::mutex indexWakeMu;
    std::condition_variable_any indexWake;
    bool indexUrgent = false; // under indexWakeMu: write without waiting
    std::jthread indexWriter; // last: stopped before the members it uses go
};

} // namespace dorvane::storage
