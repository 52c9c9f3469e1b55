#pragma once

// The task table of the server: creation from scenarios or single plugin
// actions (every step checked before anything is stored), lookup, listing,
// deletion, and execution on background workers.
//
// Locking: `mu` guards the table and the task records in it, and is always
// taken before the storage's own lock. Scenario loading, planning, plugin
// lookups, injection and precheck run without it. The task executor reaches
// the records only through the manager's TaskRecords side.

#include "base/error.hpp"
#include "base/worker_group.hpp"
#include "models/log_entry.hpp"
#include "models/task.hpp"
#include "plugin/interfaces.hpp"
#include "scenario/executor.hpp"
#include "storage/storage.hpp"
#include "task/admission.hpp"
#include "task/executor.hpp"
#include "task/record_cache.hpp"
#include "task/records.hpp"
#include "task/retention.hpp"
#include "task/run_hosts.hpp"
#include "task/stats.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace dorvane::task {

// The final status of one task run: "completed", "failed" or "cancelled".
using StatusFuture = std::future<std::string>;

// What a cancel request did: the task it resolved to and the task's status
// once the request was dealt with ("cancelled", or the status the task
// reached on its own first).
struct CancelOutcome {
    std::string ID;
    std::string Status;
};

// Payload of the error for a cancel of a task that is not running or
// pending: the task's status.
struct TaskNotRunning {
    std::string Status;
};

class TaskManager {
public:
    virtual ~TaskManager() = default;
    [[nodiscard]] virtual base::Result<models::Task> CreateTask(const std::string& scenarioRef,
                                                                const base::Value& parameters) = 0;
    [[nodiscard]] virtual base::Result<models::Task>
    CreateTaskFromPlugin(const std::string& name,
                         const std::string& version,
                         const std::string& action,
                         const base::Value& configuration) = 0;
    [[nodiscard]] virtual base::Result<std::int64_t>
    DeleteAllTasks(const models::TaskFilter& filter, bool force) = 0;
    [[nodiscard]] virtual base::Status DeleteTask(const std::string& id) = 0;
    // Starts the task `id` on a new worker, or queues it when admission
    // control holds it back, and returns at once; the future yields the final
    // status ("cancelled" for a queued task cancelled or deleted). An unknown
    // task gives "task <id> not found" (tagged base::NotFound); refused while
    // the same task is still running or queued here.
    [[nodiscard]] virtual base::Result<StatusFuture>
    ExecuteTaskAsync(const std::string& id, const RunOptions& options = {}) = 0;
    // Cancels the task `idOrPrefix` (a unique prefix is enough; several
    // matches give an AmbiguousIDError payload, none "task %s not found"
    // tagged base::NotFound). A pending task becomes "cancelled" at once. A
    // running one has its playbook's process group stopped (SIGTERM, SIGKILL
    // after the grace period), and the call returns once the run has ended and
    // its final record is saved. A task in a terminal state gives "task %s is
    // not running" with a TaskNotRunning payload, and nothing changes.
    [[nodiscard]] virtual base::Result<CancelOutcome> CancelTask(const std::string& idOrPrefix) = 0;
    [[nodiscard]] virtual base::Status ForceDeleteTask(const std::string& id) = 0;
    [[nodiscard]] virtual base::Result<models::Task> GetTask(const std::string& id) = 0;
    [[nodiscard]] virtual base::Result<std::optional<models::DisplayInfo>>
    GetTaskDisplayInfo(const std::string& id) = 0;
    // `idOrPrefix` may be a unique prefix; several matches give an
    // AmbiguousIDError payload.
    [[nodiscard]] virtual base::Result<std::vector<models::LogEntry>>
    GetTaskLogs(const std::string& idOrPrefix, const models::LogFilter& filter) = 0;
    // Writes the JSON array of GetTaskLogs' entries to `fd` and returns their
    // number; the manager over a FileStorage streams them from the log files.
    [[nodiscard]] virtual base::Result<std::int64_t>
    WriteTaskLogsJSON(const std::string& idOrPrefix, const models::LogFilter& filter, int fd);
    [[nodiscard]] virtual base::Result<std::vector<models::Task>>
    ListTasks(const models::TaskFilter& filter) = 0;
    // Hands the tasks ListTasks would list, from the `offset`th on and at
    // most `limit` of them (0: no limit), to `visit` in order, and returns
    // how many match in all. The manager over its own table copies no
    // record: each is read in place under the table's lock, so `visit` must
    // not call back into the manager.
    [[nodiscard]] virtual base::Result<std::int64_t>
    VisitTasks(const models::TaskFilter& filter,
               std::int64_t offset,
               std::int64_t limit,
               const std::function<void(const models::Task&)>& visit);
    // Deleting with force cancels a running task first and waits for its run
    // to end, so that nothing the run writes later re-creates the task's
    // directory.
    //
    // Ends the playbook runs of the tasks executing here, so that none
    // outlives the server; each such task fails with kInterruptedError and is
    // saved. Waits up to `grace` for their workers to finish.
    virtual void StopRuns(std::chrono::milliseconds /*grace*/) {}
    // A number that changes whenever the table or one of its records changes
    // (creation, each status or step change, deletion), so that an answer
    // built from the table may be reused while it stays the same. Read it
    // before reading the table: an answer tagged with it is then never older
    // than the tag. Nothing when the manager keeps no such count, and then
    // nothing built from it may be reused.
    [[nodiscard]] virtual std::optional<std::uint64_t> Version() const { return std::nullopt; }
    // `listener` is called after every change that moves Version, with the
    // table locked: it must be quick and must not call the manager. Live
    // views use it to look at once instead of at their next poll.
    virtual void OnChange(std::function<void()> /*listener*/) {}

    // The runs admission control holds and the tasks waiting for them, in
    // queue order; both empty while admission is off.
    [[nodiscard]] virtual std::pair<std::vector<RunningEntry>, std::vector<QueuedEntry>>
    AdmissionState() {
        return {};
    }
};

class TaskManagerImpl;

// Loads the table from the storage's task summaries; only the tasks that
// were not finished (pending, queued or running) are read whole. A task
// stored as "running" was cut short by the previous server's end: what is
// left of its recorded process group is killed, then it is marked "failed"
// and saved.
[[nodiscard]] base::Result<std::shared_ptr<TaskManagerImpl>>
NewTaskManager(std::shared_ptr<plugin::PluginManager> pluginManager,
               std::shared_ptr<scenario::ScenarioExecutor> scenarioExecutor,
               std::shared_ptr<storage::Storage> storage);

class TaskManagerImpl final : public TaskManager,
                              public TaskRecords,
                              public std::enable_shared_from_this<TaskManagerImpl> {
public:
    TaskManagerImpl(std::shared_ptr<plugin::PluginManager> plugins,
                    std::shared_ptr<scenario::ScenarioExecutor> scenarios,
                    std::shared_ptr<storage::Storage> store);

    [[nodiscard]] base::Result<models::Task> CreateTask(const std::string& scenarioRef,
                                                        const base::Value& parameters) override;
    [[nodiscard]] base::Result<models::Task>
    CreateTaskFromPlugin(const std::string& name,
                         const std::string& version,
                         const std::string& action,
                         const base::Value& configuration) override;
    [[nodiscard]] base::Result<std::int64_t> DeleteAllTasks(const models::TaskFilter& filter,
                                                            bool force) override;
    [[nodiscard]] base::Status DeleteTask(const std::string& id) override;
    [[nodiscard]] base::Result<StatusFuture>
    ExecuteTaskAsync(const std::string& id, const RunOptions& options = {}) override;
    [[nodiscard]] base::Result<CancelOutcome> CancelTask(const std::string& idOrPrefix) override;
    [[nodiscard]] base::Status ForceDeleteTask(const std::string& id) override;
    [[nodiscard]] base::Result<models::Task> GetTask(const std::string& id) override;
    [[nodiscard]] base::Result<std::optional<models::DisplayInfo>>
    GetTaskDisplayInfo(const std::string& id) override;
    [[nodiscard]] base::Result<std::vector<models::LogEntry>>
    GetTaskLogs(const std::string& idOrPrefix, const models::LogFilter& filter) override;
    [[nodiscard]] base::Result<std::int64_t> WriteTaskLogsJSON(const std::string& idOrPrefix,
                                                               const models::LogFilter& filter,
                                                               int fd) override;
    [[nodiscard]] base::Result<std::vector<models::Task>>
    ListTasks(const models::TaskFilter& filter) override;
    [[nodiscard]] base::Result<std::int64_t>
    VisitTasks(const models::TaskFilter& filter,
               std::int64_t offset,
               std::int64_t limit,
               const std::function<void(const models::Task&)>& visit) override;

    // Runs the task `id` on the caller's thread; refused like ExecuteTaskAsync.
    [[nodiscard]] base::Status ExecuteTask(const std::string& id, const RunOptions& options = {});

    // How long a cancel (and a forced deletion) waits for the run to end
    // after asking it to stop: the grace period between SIGTERM and SIGKILL
    // plus time to collect the output and save the record.
    void SetStopWait(std::chrono::milliseconds wait);
    // Persists a changed task and replaces the table's record.
    [[nodiscard]] base::Status UpdateTask(const models::Task& task);

    // TaskRecords, for the task executor.
    void Read(const TaskPtr& task, const std::function<void(const models::Task&)>& read) override;
    void Mutate(const TaskPtr& task, const std::function<void(models::Task&)>& change) override;
    [[nodiscard]] base::Status Publish(const TaskPtr& task) override;

    void StopRuns(std::chrono::milliseconds grace) override;
    [[nodiscard]] std::optional<std::uint64_t> Version() const override;
    void OnChange(std::function<void()> listener) override;
    [[nodiscard]] std::pair<std::vector<RunningEntry>, std::vector<QueuedEntry>>
    AdmissionState() override;

    // Turns admission control on (a limit of 0 leaves it off) and re-admits,
    // in their stored order, the tasks a previous server left queued. `hosts`
    // names the hosts of a run; null holds none.
    void StartAdmission(AdmissionSettings settings, std::shared_ptr<RunHosts> hosts);

    // Blocks until every worker started by ExecuteTaskAsync has finished.
    void WaitForWorkers();

    // Counters of the table, kept as records change; read without the lock.
    const TaskStats& Stats() const { return stats; }
    // Deletes the terminal tasks `retention` no longer keeps at `now`, oldest
    // first, and returns how many went; stops early once `stop` is
    // cancelled. The lock is never held across file work (retention.cpp).
    std::int64_t PruneTasks(const Retention& retention,
                            const base::Time& now,
                            const base::Context& stop = base::Context::Background());

private:
    // One task of the table. Its full record is read from storage the first
    // time a change or a run needs it and kept whole from then on; until
    // then the summary stands for it, and the stored record is unchanged
    // since the start (every write of a record goes through `record`).
    struct Slot {
        storage::TaskSummary summary; // as loaded; stale once `record` is set
        TaskPtr record;

        const std::string& Status() const { return record ? record->Status : summary.Status; }
        const std::string& ScenarioID() const {
            return record ? record->ScenarioID : summary.ScenarioID;
        }
        const base::Time& CreatedAt() const {
            return record ? record->CreatedAt : summary.CreatedAt;
        }
        std::optional<std::int64_t> QueueSeq() const {
            return record ? record->QueueSeq : summary.QueueSeq;
        }
        base::Time LastActivity() const {
            return record ? storage::Summarize(*record).LastActivity : summary.LastActivity;
        }
    };
    using SlotPtr = std::shared_ptr<Slot>;

    friend base::Result<std::shared_ptr<TaskManagerImpl>>
        NewTaskManager(std::shared_ptr<plugin::PluginManager>,
                       std::shared_ptr<scenario::ScenarioExecutor>,
                       std::shared_ptr<storage::Storage>);

    [[nodiscard]] base::Status load();
    // Settles a task the previous server left pending, queued or running
    // (its run record, an interrupted run); saves what changed. Needs `mu`.
    void recoverLocked(models::Task& task);
    [[nodiscard]] base::Result<models::Task>
    createRecord(const std::string& scenarioRef,
                 const base::Value& parameters,
                 std::vector<models::PluginExecution> executions,
                 std::optional<models::DisplayInfo> display);
    // Injection and precheck of one plugin step at creation; adds the
    // built-in key to `config` when the definition has settings.
    [[nodiscard]] base::Status checkStep(const models::PluginDefinition& definition,
                                         const std::string& name,
                                         const std::string& version,
                                         base::Value& config);
    [[nodiscard]] base::Status deleteTaskLocked(const std::string& id, bool force);
    [[nodiscard]] base::Result<std::string>
    resolveTaskIDLocked(const std::string& idOrPrefix) const;
    // The table's record of `id`; logs and fails when there is none.
    [[nodiscard]] base::Result<SlotPtr> findLocked(const std::string& id) const;

    // One run in progress: how to stop it, and when it has ended.
    struct ActiveRun {
        std::function<void()> stop;
        base::Context stopContext = base::Context::Background();
        std::shared_future<void> ended;
        std::promise<void> endedPromise;
    };
    // Registers a run of `id`; refused while one is registered.
    [[nodiscard]] base::Result<std::pair<TaskPtr, std::shared_ptr<ActiveRun>>>
    beginRun(const std::string& id);
    void endRun(const std::string& id, const std::shared_ptr<ActiveRun>& run);
    // Asks the run of `id`, if any, to stop and waits for it to end.
    void stopRunAndWait(const std::string& id);

    // A run chosen to start, registered in `active`, not yet on a worker.
    struct Launch {
        TaskPtr record;
        std::shared_ptr<ActiveRun> run;
        RunOptions options;
        std::shared_ptr<std::promise<std::string>> status;
    };
    // What an execute request left waiting in the queue.
    struct Waiting {
        RunOptions options;
        std::shared_ptr<std::promise<std::string>> status =
            std::make_shared<std::promise<std::string>>();
    };
    // Starts `launch` on a worker; false when the worker group refused it.
    bool launch(Launch launch);
    // Registers the runs of the tasks admission let start and queues them in
    // `deferred`. Needs `mu`.
    void prepareLocked(std::vector<std::string> ids);
    // Takes a queued task out of the queue; its request's future says
    // "cancelled". Needs `mu`.
    bool dequeueLocked(const std::string& id);
    // Starts what prepareLocked set aside; returns the IDs that did not start.
    std::vector<std::string> launchDeferred();
    // A run ended: admission frees its slot and hosts and starts what follows.
    void runEnded(const std::string& id);
    void setQueuePosition(models::Task& task) const;

    // The whole record of `slot`, read now if the table does not hold it.
    // Needs `mu` held exclusively.
    [[nodiscard]] base::Result<TaskPtr> wholeLocked(Slot& slot);
    // The record of `slot` to read from: the table's, a kept copy or one
    // read now. Needs `mu`, shared or exclusive.
    [[nodiscard]] base::Result<std::shared_ptr<const models::Task>>
    readLocked(const Slot& slot) const;

    // Reads the records of chosen[from, to) the table does not hold into
    // `out` (null where it holds one or the read failed), on one thread per
    // core, the lock taken only to see which.
    void prefetchRecords(const std::vector<std::pair<base::Time, SlotPtr>>& chosen,
                         std::size_t from,
                         std::size_t to,
                         std::vector<std::shared_ptr<const models::Task>>& out);
    // Listings of more records than this read them ahead, in batches.
    static constexpr std::size_t kPrefetchFrom = 1024;
    static constexpr std::size_t kPrefetchBatch = 1024;

    mutable std::shared_mutex mu;
    std::map<std::string, SlotPtr> tasks;
    // Records read for answers, for tasks not held whole: two pages of the
    // largest listing page clients ask for, a few MB.
    static constexpr std::size_t kRecordCacheSize = 2048;
    mutable RecordCache recordCache{kRecordCacheSize};
    TaskStats stats; // follows `tasks`, changed under `mu`
    // Bumped under `mu` after every change to `tasks` or a record in it.
    std::atomic<std::uint64_t> tableVersion{0};
    std::function<void()> changeListener; // set under `mu`
    void changedLocked() {
        tableVersion.fetch_add(1, std::memory_order_release);
        if (changeListener) {
            changeListener();
        }
    }
    std::map<std::string, std::shared_ptr<ActiveRun>> active; // runs in progress, by task ID
    std::chrono::milliseconds stopWait{std::chrono::seconds{15}};
    std::shared_ptr<plugin::PluginManager> pluginManager;
    std::shared_ptr<scenario::ScenarioExecutor> scenarioExecutor;
    std::unique_ptr<TaskExecutorImpl> taskExecutor;
    std::shared_ptr<storage::Storage> storage;

    // Admission control; off (every run starts at once) without a value.
    std::optional<AdmissionQueue> admission;
    std::shared_ptr<RunHosts> runHosts;
    std::map<std::string, Waiting> waiting; // queued tasks' requests, by task ID
    std::vector<Launch> deferred;           // runs chosen to start once `mu` is released
    std::int64_t nextSeq = 1;               // admission sequence of the next queued task
    bool stopping = false;                  // StopRuns was called: nothing more starts

    // The runs of this manager's tasks, keyed by task ID; every playbook run
    // of the manager runs under its context.
    base::WorkerGroup workers;
};

} // namespace dorvane::task
