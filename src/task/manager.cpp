/*
 * Keeps the tasks in a table ordered by ID and carries them from creation through queueing and
 * running to deletion. A slot may hold a summary alone; its whole record is read from storage when
 * something needs it. A run is claimed in `active` before a worker starts it, and its end frees
 * the ID and lets queued tasks follow. One mutex, `mu`, guards table, queue, active runs and
 * counters. Methods ending in `Locked` expect it held; prepared runs are started by
 * launchDeferred, which takes it itself and so must be called after it is released.
 */
#include "task/manager.hpp"

#include "base/format.hpp"
#include "base/hash.hpp"
#include "base/slices.hpp"
#include "base/time.hpp"
#include "log/logger.hpp"
#include "models/ambiguous_id_error.hpp"
#include "models/no_such_template_error.hpp"
#include "plugin/builtin_deploy_config.hpp"
#include "plugin/injector.hpp"
#include "precheck/precheck.hpp"
#include "scenario/manager.hpp"
#include "storage/task_logs.hpp"

#include <algorithm>
#include <malloc.h>
#include <mutex>
#include <tuple>
#include <utility>

namespace dorvane::task {

namespace {

// The criteria are joined by "and", and an empty one lets everything through. Status and scenario
// must match exactly, while the task ID matches on any part of it: "3f" finds "a3f9" as well as
// "3f07".
bool passesFilter(const std::string& id,
                  const std::string& status,
                  const std::string& scenarioID,
                  const models::TaskFilter& filter) {
    if (!filter.Statuses.empty() &&
        std::find(filter.Statuses.begin(), filter.Statuses.end(), status) ==
            filter.Statuses.end()) {
        return false;
    }
    if (!filter.ScenarioID.empty() && filter.ScenarioID != scenarioID) {
        return false;
    }
    if (!filter.TaskID.empty() && id.find(filter.TaskID) == std::string::npos) {
        return false;
    }
    return true;
}

// What a listing shows of a task whose record could not be read: what the
// table knows of it.
models::Task fromSummary(const storage::TaskSummary& summary) {
    // What is not set here, such as parameters and plugin executions, keeps its default, so a
    // listing shows such a task without steps.
    models::Task task;
    task.ID = summary.ID;
    task.Status = summary.Status;
    task.CreatedAt = summary.CreatedAt;
    task.ScenarioID = summary.ScenarioID;
    task.QueueSeq = summary.QueueSeq;
    return task;
}

base::Result<std::string> newTaskID() {
    auto id = base::NewUUIDv4Hex();
    if (!id) {
        log::Error("Failed to generate task ID", {{"error", id.error()}});
        return base::Errorf("failed to generate UUID: %w", id.error());
    }
    return id;
}

// The comma goes before a host once something has been written, so {"a", "b"} gives "a,b" and an
// empty list gives an empty string.
std::string joinHosts(const std::vector<std::string>& hosts) {
    std::string out;
    for (const auto& h : hosts) {
        out += (out.empty() ? "" : ",") + h;
    }
    return out;
}

} // namespace

// The executor is built in the body from the members, because the parameters have been moved from
// by then. Without a plugin manager it gets a null action runner. The context from `workers` is
// what ends its playbook runs at a server stop.
TaskManagerImpl::TaskManagerImpl(std::shared_ptr<plugin::PluginManager> plugins,
                                 std::shared_ptr<scenario::ScenarioExecutor> scenarios,
                                 std::shared_ptr<storage::Storage> store)
    : pluginManager(std::move(plugins)), scenarioExecutor(std::move(scenarios)),
      storage(std::move(store)) {
    // The executor lives in the manager and reaches its records through it.
    taskExecutor =
        std::make_unique<TaskExecutorImpl>(storage,
                                           pluginManager,
                                           pluginManager ? pluginManager->Actions() : nullptr,
                                           *this,
                                           workers.Runs());
}

// A manager is handed out only once its table has been loaded; a failed load drops it. It has to
// be owned by a shared pointer, because launch calls shared_from_this to keep it alive for its
// worker threads.
base::Result<std::shared_ptr<TaskManagerImpl>>
NewTaskManager(std::shared_ptr<plugin::PluginManager> pluginManager,
               std::shared_ptr<scenario::ScenarioExecutor> scenarioExecutor,
               std::shared_ptr<storage::Storage> storage) {
    auto manager = std::make_shared<TaskManagerImpl>(
        std::move(pluginManager), std::move(scenarioExecutor), std::move(storage));
    if (auto loaded = manager->load(); !loaded) {
        log::Error("Failed to load tasks from storage", {{"error", loaded.error()}});
        return base::Errorf("failed to load tasks from storage: %w", loaded.error());
    }
    return manager;
}

// Fills the table from the stored summaries. A failed listing fails the load, while a single
// unfinished task that cannot be read is passed over. The lock is taken after the listing and then
// held to the end, as recoverLocked and changedLocked expect.
base::Status TaskManagerImpl::load() {
    auto stored = storage->ListTaskSummaries();
    if (!stored) {
        log::Error("Failed to list tasks from storage", {{"error", stored.error()}});
        return base::Errorf("failed to list tasks from storage: %w", stored.error());
    }
    std::unique_lock lock(mu);
    for (auto& summary : *stored) {
        auto slot = std::make_shared<Slot>();
        // A finished task stays a summary until something needs its record.
        // One the previous server left pending, queued or running is read
        // whole: it is recovered here, re-admitted or run soon.
        if (!models::IsTerminalStatus(summary.Status)) {
            auto task = storage->GetTask(summary.ID);
            if (!task) {
                // Left out, as an unreadable record always was; GetTask has
                // logged why.
                continue;
            }
            recoverLocked(*task);
            // Recovery may have turned "running" into "failed", so the summary is made anew;
            // otherwise the counters and the slot would keep the old status.
            summary = storage::Summarize(*task);
            slot->record = std::make_shared<models::Task>(std::move(*task));
        }
        // New requests must sort behind the ones already queued: with stored orders 4 and 7, the
        // next one handed out is at least 8.
        if (summary.QueueSeq) {
            nextSeq = std::max(nextSeq, *summary.QueueSeq + 1);
        }
        stats.Added(summary.Status);
        // Copied out first, because the summary holding it is moved into the slot on the next
        // line.
        std::string id = summary.ID;
        slot->summary = std::move(summary);
        // The summaries come ordered by ID: each goes at the end of the table.
        tasks.insert_or_assign(tasks.end(), std::move(id), std::move(slot));
    }
    changedLocked();
    // Decoding a large tree leaves much freed memory behind: hand it back.
    ::malloc_trim(0);
    return {};
}

// Clears up after a previous server in two steps: first the processes a run left, then the record
// of a task still "running". Failures are logged and do not stop the load. The caller's `task` is
// changed even when saving it fails, so the table shows the interruption either way.
void TaskManagerImpl::recoverLocked(models::Task& task) {
    // A run record left behind means the previous server ended while a
    // playbook ran; whatever is still alive of its process group goes
    // before the record says the run was interrupted. Only the recorded
    // group of the same boot is hit, never a process that reused its pid.
    // Runs record their group only once their task is saved as "running",
    // and remove it before the task's final status is saved.
    if (auto run = storage->GetRunRecord(task.ID); !run) {
        log::Warn("Failed to read run record", {{"task_id", task.ID}, {"error", run.error()}});
    } else if (*run) {
        if (const int killed = base::KillRecordedGroup(**run); killed > 0) {
            log::Warn("Stopped processes left by an interrupted run",
                      {{"task_id", task.ID}, {"pgid", (*run)->pgid}, {"processes", killed}});
        }
        // The run record goes whether or not anything was killed, so that the next start does not
        // act on it again.
        if (auto removed = storage->DeleteRunRecord(task.ID); !removed) {
            log::Warn("Failed to remove run record",
                      {{"task_id", task.ID}, {"error", removed.error()}});
        }
    }
    // Nothing runs a task the previous server left "running": record the
    // truth so that show, deletion and re-execution see it.
    if (task.Status != models::kTaskRunning) {
        return;
    }
    const auto now = base::Time::Now();
    // For a task still "running", the status is corrected first and the step that was cut short is
    // looked for after it.
    task.Status = models::kTaskFailed;
    // A step's start is not saved (only its end is), so the step that was
    // cut short is stored as "running" only if something else saved the
    // task meanwhile; otherwise it is the first one still "pending", the
    // steps before it having been saved as finished.
    auto cut = std::ranges::find(
        task.PluginExecutions, models::kExecRunning, &models::PluginExecution::Status);
    // With steps completed, pending, pending there is no running step, so the cut falls on the
    // second: it becomes "failed" with the interruption as its error, and the third stays
    // "pending". If no step is running or pending, `cut` is the end and the task's own status is
    // all that changes.
    if (cut == task.PluginExecutions.end()) {
        cut = std::ranges::find(
            task.PluginExecutions, models::kExecPending, &models::PluginExecution::Status);
    }
    // Beyond the cut, a step is touched only if it too says "running", so no step is left claiming
    // to run in a failed task.
    for (auto it = cut; it != task.PluginExecutions.end(); ++it) {
        if (it == cut || it->Status == models::kExecRunning) {
            it->Status = models::kExecFailed;
            it->Error = kInterruptedError;
            it->EndTime = now;
        }
    }
    if (auto saved = storage->UpdateTask(task); !saved) {
        log::Warn("Failed to mark interrupted task as failed",
                  {{"task_id", task.ID}, {"error", saved.error()}});
    } else {
        log::Warn("Marked interrupted task as failed", {{"task_id", task.ID}});
    }
}

// Gives the record that may be changed, reading it into the slot on first use. It writes to the
// slot, so `mu` must be held exclusively. The pointer is shared with the slot: a change made
// through it is a change to the table.
base::Result<TaskPtr> TaskManagerImpl::wholeLocked(Slot& slot) {
    if (!slot.record) {
        auto task = storage->GetTask(slot.summary.ID);
        if (!task) {
            return base::Errorf("failed to read task %s: %w", slot.summary.ID, task.error());
        }
        slot.record = std::make_shared<models::Task>(std::move(*task));
        // From here on the slot's record may change, so a read-only copy left in the cache would
        // go stale.
        recordCache.Erase(slot.summary.ID);
    }
    return slot.record;
}

// The reader's counterpart of wholeLocked: it looks in the slot, then in the cache, then in
// storage, and leaves the slot as it is. That is why a shared lock is enough for the callers, and
// why browsing old tasks does not fill the table with whole records.
base::Result<std::shared_ptr<const models::Task>>
TaskManagerImpl::readLocked(const Slot& slot) const {
    if (slot.record) {
        return slot.record;
    }
    if (auto kept = recordCache.Find(slot.summary.ID)) {
        return kept;
    }
    auto task = storage->GetTask(slot.summary.ID);
    if (!task) {
        return base::Errorf("failed to read task %s: %w", slot.summary.ID, task.error());
    }
    auto read = std::make_shared<const models::Task>(std::move(*task));
    recordCache.Store(read);
    return read;
}

// Writes the record, then the parameters, then the display details, and enters the task in the
// table last, so a creation that fails on the way is never seen there. The lock is held
// throughout.
base::Result<models::Task>
TaskManagerImpl::createRecord(const std::string& scenarioRef,
                              const base::Value& parameters,
                              std::vector<models::PluginExecution> executions,
                              std::optional<models::DisplayInfo> display) {
    std::unique_lock lock(mu);
    auto id = newTaskID();
    if (!id) {
        log::Error("Failed to generate task ID", {{"error", id.error()}});
        return base::Errorf("failed to generate task ID: %w", id.error());
    }
    models::Task task;
    task.ID = *id;
    task.Status = models::kTaskPending;
    task.CreatedAt = base::Time::Now();
    task.ScenarioID = scenarioRef;
    task.Parameters = parameters;
    task.PluginExecutions = std::move(executions);

    // A creation answered with an error must not leave a record behind that
    // the next start would load as a task (a full disk fails the later writes).
    auto discard = [&] {
        if (auto removed = storage->DeleteTask(task.ID); !removed) {
            log::Warn("Failed to remove partly created task",
                      {{"task_id", task.ID}, {"error", removed.error()}});
        }
    };
    if (auto saved = storage->SaveTask(task); !saved) {
        log::Error("Failed to save task to storage",
                   {{"task_id", task.ID}, {"error", saved.error()}});
        discard();
        return base::Errorf("failed to save task to storage: %w", saved.error());
    }
    // Null parameters are not written at all. If writing others fails, the record saved just
    // before is removed again through `discard`.
    if (!parameters.is_null()) {
        if (auto saved = storage->SaveTaskConfig(task.ID, parameters); !saved) {
            discard();
            return base::Errorf("failed to save task config: %w", saved.error());
        }
    }
    // Display details are an extra: a failure to save them is logged and the task is still
    // created, unlike the two writes above.
    if (display) {
        if (display->Kind.empty()) {
            display->Kind = "scenario";
        }
        if (auto saved = storage->SaveDisplayInfo(task.ID, *display); !saved) {
            log::Error("Failed to save display info",
                       {{"task_id", task.ID}, {"error", saved.error()}});
        }
    }
    auto slot = std::make_shared<Slot>();
    slot->summary.ID = task.ID;
    // The table gets its own copy, so what the caller does with the returned task does not reach
    // the table.
    slot->record = std::make_shared<models::Task>(task);
    tasks[task.ID] = std::move(slot);
    stats.Added(task.Status);
    changedLocked();
    return task;
}

// Checks one step's settings before a task is made of it. The built-in deploy values are applied
// to `config` itself, so the caller must store `config` after this call, not before. The result of
// the injection serves the precheck alone and is not handed back.
base::Status TaskManagerImpl::checkStep(const models::PluginDefinition& definition,
                                        const std::string& name,
                                        const std::string& version,
                                        base::Value& config) {
    // A definition without settings has nothing to check against; its configuration then also goes
    // without the built-in values.
    if (!definition.Settings) {
        return {};
    }
    if (auto applied = plugin::ApplyBuiltinDeployConfig(config); !applied) {
        return base::Errorf("plugin %s builtin deploy config: %w", name, applied.error());
    }
    auto merged = plugin::defaultInjector{}.Inject(*definition.Settings, config);
    if (!merged) {
        return base::Errorf("plugin %s config injection failed: %w", name, merged.error());
    }
    // The check runs on the merged values, so a setting the caller left out can still be met by
    // what the injection supplied.
    auto result = precheck::CheckSettings(*definition.Settings, *merged);
    if (!result.Valid) {
        const std::string summary = precheck::Summary(result);
        log::Error("Precheck failed for plugin",
                   {{"plugin_name", name}, {"plugin_version", version}, {"error", summary}});
        return base::Errorf("plugin %s precheck failed: %s", name, summary);
    }
    return {};
}

// Turns a scenario into a plan and the plan into executions. Nothing is stored until each step's
// plugin was found and its settings passed, because createRecord comes last: if the third of three
// steps fails its check, no trace of the first two remains.
base::Result<models::Task> TaskManagerImpl::CreateTask(const std::string& scenarioRef,
                                                       const base::Value& parameters) {
    auto scenario = scenario::LookupScenario(*storage, scenarioRef);
    if (!scenario) {
        log::Error("Scenario not found",
                   {{"scenario_id", scenarioRef}, {"error", scenario.error()}});
        // Whatever made the lookup fail, the caller is told that there is no such template; the
        // underlying error is in the log entry above.
        return models::MakeNoSuchTemplateError(scenarioRef);
    }
    auto plan = scenarioExecutor->CreateExecutionPlan(*scenario, parameters);
    if (!plan) {
        auto err = base::Errorf("failed to create execution plan: %w", plan.error());
        log::Error("Failed to create execution plan", {{"error", err}});
        return err;
    }
    std::vector<models::PluginExecution> executions;
    for (auto& entry : plan->Plugins) {
        auto definition = pluginManager->GetPlugin(entry.Name, entry.PluginVersion);
        if (!definition) {
            log::Error("Plugin not found during precheck",
                       {{"plugin_name", entry.Name},
                        {"plugin_version", entry.PluginVersion},
                        {"error", definition.error()}});
            return base::Errorf(
                "plugin %s-%s not found: %w", entry.Name, entry.PluginVersion, definition.error());
        }
        // This may write into entry.Config, so the execution copies the configuration further
        // down, after the check.
        DORVANE_TRY(checkStep(**definition, entry.Name, entry.PluginVersion, entry.Config));
        models::PluginExecution exec;
        exec.Name = entry.Name;
        exec.PluginVersion = entry.PluginVersion;
        exec.Action = entry.Action;
        exec.ExecutorType = entry.ExecutorType;
        exec.Status = models::kExecPending;
        exec.Config = entry.Config;
        executions.push_back(std::move(exec));
    }
    models::DisplayInfo display;
    display.Name = scenario->Name;
    display.DisplayName = scenario->DisplayName;
    display.PluginVersion = scenario->Version;
    display.Kind = scenario->Kind;
    display.Description = scenario->Description;
    return createRecord(scenarioRef, parameters, std::move(executions), display);
}

// Makes a task of a single execution straight from a plugin, with no scenario and no plan. The
// executor type therefore comes from the plugin's definition instead of a plan entry.
base::Result<models::Task> TaskManagerImpl::CreateTaskFromPlugin(const std::string& name,
                                                                 const std::string& version,
                                                                 const std::string& action,
                                                                 const base::Value& configuration) {
    auto definition = pluginManager->GetPlugin(name, version);
    if (!definition) {
        log::Error(
            "Plugin not found",
            {{"plugin_name", name}, {"plugin_version", version}, {"error", definition.error()}});
        return base::Errorf("plugin %s-%s not found: %w", name, version, definition.error());
    }
    // The task's parameters and its one execution's configuration are the
    // same map.
    base::Value config = configuration;
    // Works on the copy, since `configuration` is const and the check may add values. Both the
    // execution and the task's parameters are taken from it afterwards and so carry the same
    // additions.
    DORVANE_TRY(checkStep(**definition, name, version, config));

    models::PluginExecution exec;
    exec.Name = name;
    exec.PluginVersion = version;
    exec.Action = action;
    exec.ExecutorType = (*definition)->Run.ExecutorType;
    exec.Status = models::kExecPending;
    exec.Config = config;

    models::DisplayInfo display;
    display.Name = name;
    display.DisplayName = (*definition)->BaseInfo.DisplayName;
    display.PluginVersion = version;
    display.Kind = "plugin";
    // For plugin "web", version "1.2" and action "install" this reads "Direct plugin execution:
    // web-1.2 with action install".
    display.Description =
        base::Sprintf("Direct plugin execution: %s-%s with action %s", name, version, action);
    return createRecord("", config, {std::move(exec)}, display);
}

// The slot is returned as a shared pointer, so it outlives its removal from the table, but its
// contents may still be touched only under `mu`. The NotFound payload lets a caller tell a missing
// task from other failures without reading the text.
base::Result<TaskManagerImpl::SlotPtr> TaskManagerImpl::findLocked(const std::string& id) const {
    auto it = tasks.find(id);
    if (it == tasks.end()) {
        auto err = base::Errorf("task %s not found", id);
        log::Error("Task not found", {{"task_id", id}, {"error", err}});
        return std::move(err).With(base::NotFound{});
    }
    return it->second;
}

base::Result<models::Task> TaskManagerImpl::GetTask(const std::string& id) {
    std::shared_lock lock(mu);
    auto found = findLocked(id);
    if (!found) {
        return found.error();
    }
    auto record = readLocked(**found);
    if (!record) {
        log::Error("Failed to read task", {{"task_id", id}, {"error", record.error()}});
        return record.error();
    }
    // The copy is made while the lock is held, so a run changing the record cannot be seen
    // halfway, and the queue position is filled in without touching the shared record.
    models::Task task = **record;
    setQueuePosition(task);
    return task;
}

// The place in the queue moves as other tasks come and go, so it is worked out for each answer.
// With admission off, the field is left as it was.
void TaskManagerImpl::setQueuePosition(models::Task& task) const {
    if (admission) {
        task.QueuePosition = admission->Position(task.ID);
    }
}

// Copies each matching record under one shared lock, so the list shows a single moment of the
// table, at the price of holding up writers for as long as unread records take to load. VisitTasks
// is the variant for long listings.
base::Result<std::vector<models::Task>>
TaskManagerImpl::ListTasks(const models::TaskFilter& filter) {
    std::vector<models::Task> out;
    {
        std::shared_lock lock(mu);
        // Taken once for the listing, with an empty map when admission is off, so the lookup below
        // needs no case of its own.
        const auto positions =
            admission ? admission->Positions() : std::map<std::string, std::int64_t>{};
        for (const auto& [id, slot] : tasks) {
            if (passesFilter(id, slot->Status(), slot->ScenarioID(), filter)) {
                auto record = readLocked(*slot);
                out.push_back(record ? **record : fromSummary(slot->summary));
                if (auto p = positions.find(id); p != positions.end()) {
                    out.back().QueuePosition = p->second;
                }
            }
        }
    }
    // Sorting goes by creation time. An empty OrderBy means newest first; with an OrderBy given,
    // OrderDesc decides, and without it the oldest come first.
    const bool newestFirst = filter.OrderDesc || filter.OrderBy.empty();
    // The table is ordered by ID, so equal creation times keep ascending IDs.
    std::stable_sort(out.begin(), out.end(), [newestFirst](const auto& a, const auto& b) {
        return newestFirst ? b.CreatedAt < a.CreatedAt : a.CreatedAt < b.CreatedAt;
    });
    return out;
}

// The plain version, built on ListTasks for managers that have nothing better. It returns the
// number of matches, not of visits: with 10 matches, offset 8 and limit 5 it visits the last two
// and returns 10, which is what a caller needs for paging.
base::Result<std::int64_t>
TaskManager::VisitTasks(const models::TaskFilter& filter,
                        std::int64_t offset,
                        std::int64_t limit,
                        const std::function<void(const models::Task&)>& visit) {
    auto tasks = ListTasks(filter);
    if (!tasks) {
        return tasks.error();
    }
    const auto total = static_cast<std::int64_t>(tasks->size());
    // A limit of zero or less means no limit. A negative offset cuts the window instead of
    // shifting it: offset -2 with limit 5 ends before index 3, so three tasks are visited.
    for (std::int64_t i = std::max<std::int64_t>(offset, 0);
         i < total && (limit <= 0 || i < offset + limit);
         ++i) {
        visit((*tasks)[static_cast<std::size_t>(i)]);
    }
    return total;
}

// Visits one page of the matches and returns how many there are in all. `visit` is called with the
// shared lock held, so it must not call a method of this manager that takes `mu`. Records may
// change between two visits, so the page is not a snapshot of one moment.
base::Result<std::int64_t>
TaskManagerImpl::VisitTasks(const models::TaskFilter& filter,
                            std::int64_t offset,
                            std::int64_t limit,
                            const std::function<void(const models::Task&)>& visit) {
    // The matching records in ListTasks' order, as pointers: the creation
    // time never changes after creation, so the order holds once the lock
    // is let go. Each record is then read under the lock again, one at a
    // time, so that a long listing never holds up the task runs for long.
    std::vector<std::pair<base::Time, SlotPtr>> chosen;
    std::map<std::string, std::int64_t> positions;
    {
        std::shared_lock lock(mu);
        // Queue places as of this listing, taken once rather than per task.
        if (admission) {
            positions = admission->Positions();
        }
        chosen.reserve(tasks.size());
        for (const auto& [id, slot] : tasks) {
            if (passesFilter(id, slot->Status(), slot->ScenarioID(), filter)) {
                // Holding the slot pointer keeps the slot alive if its task is deleted before its
                // turn comes; such a task is still visited.
                chosen.emplace_back(slot->CreatedAt(), slot);
            }
        }
    }
    const bool newestFirst = filter.OrderDesc || filter.OrderBy.empty();
    std::stable_sort(chosen.begin(), chosen.end(), [newestFirst](const auto& a, const auto& b) {
        return newestFirst ? b.first < a.first : a.first < b.first;
    });
    const auto total = static_cast<std::int64_t>(chosen.size());
    // Both ends are held within the list: with 10 matches, offset 8 and limit 5 give 8 and 10, and
    // offset 20 gives 10 and 10, an empty page. The total is still returned in that case.
    const auto from = static_cast<std::size_t>(std::clamp<std::int64_t>(offset, 0, total));
    const auto to = static_cast<std::size_t>(
        limit <= 0 ? total : std::clamp<std::int64_t>(offset + limit, 0, total));
    // A long listing reads the records the table does not hold a batch
    // ahead, on one thread per core, without the lock: a record still not
    // held when it is visited has not changed since the start, so what was
    // read is what a read under the lock would give. Such listings leave
    // the record cache to the pages clients ask for again.
    const bool prefetch = to > from + kPrefetchFrom;
    std::vector<std::shared_ptr<const models::Task>> ahead;
    // Going batch by batch bounds how many records read ahead are in memory at once. Without
    // prefetching, the batches change nothing in what is visited.
    for (std::size_t batch = from; batch < to; batch += kPrefetchBatch) {
        const std::size_t end = std::min(to, batch + kPrefetchBatch);
        if (prefetch) {
            prefetchRecords(chosen, batch, end, ahead);
        }
        for (std::size_t i = batch; i < end; ++i) {
            std::shared_lock lock(mu);
            const Slot& slot = *chosen[i].second;
            std::shared_ptr<const models::Task> early;
            if (prefetch) {
                // `ahead` starts at the batch's first record, so with a batch from 200 on, record
                // 203 is at index 3. Moving it out frees the record after its visit rather than at
                // the end of the batch.
                early = std::move(ahead[i - batch]);
            }
            // The slot's own record goes first: if a run took hold of the task after the batch was
            // read ahead, the early copy may be out of date. The early copy is next, and a null
            // one leads to a normal read.
            base::Result<std::shared_ptr<const models::Task>> record = slot.record;
            if (!slot.record) {
                record = early ? std::move(early) : readLocked(slot);
            }
            // A record that cannot be read (removed behind the server's
            // back) is listed with what the table knows of it.
            std::optional<models::Task> known;
            if (!record) {
                log::Warn("Failed to read task for a listing",
                          {{"task_id", slot.summary.ID}, {"error", record.error()}});
                known = fromSummary(slot.summary);
            }
            // Refers to the shared record without copying it, which is valid because the lock is
            // held until the visit is over.
            const models::Task& task = record ? **record : *known;
            // A waiting task's place is not part of its record: it is filled
            // in on a copy, as GetTask and ListTasks do.
            if (auto p = positions.find(task.ID); p != positions.end()) {
                models::Task queued = task;
                queued.QueuePosition = p->second;
                visit(queued);
            } else {
                visit(task);
            }
        }
    }
    return total;
}

// Fills `out` with the records of chosen[from, to), the first at index 0. An entry stays null when
// the slot holds the record itself or when it could not be read; the visiting loop handles both.
// It takes `mu` itself, so the caller must not hold it.
void TaskManagerImpl::prefetchRecords(const std::vector<std::pair<base::Time, SlotPtr>>& chosen,
                                      std::size_t from,
                                      std::size_t to,
                                      std::vector<std::shared_ptr<const models::Task>>& out) {
    // Also clears what the previous batch left, since the caller passes the same vector each time.
    out.assign(to - from, nullptr);
    // An empty ID marks an entry with nothing to read from storage.
    std::vector<std::string> ids(to - from);
    {
        std::shared_lock lock(mu);
        for (std::size_t i = from; i < to; ++i) {
            const Slot& slot = *chosen[i].second;
            if (!slot.record) {
                if (auto kept = recordCache.Find(slot.summary.ID)) {
                    out[i - from] = std::move(kept);
                } else {
                    ids[i - from] = slot.summary.ID;
                }
            }
        }
    }
    // Runs on several threads without a lock: each slice writes to its own indexes of `out`, the
    // vector is not resized meanwhile, and `ids` is only read.
    auto readSlice = [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            if (ids[k].empty()) {
                continue;
            }
            // One that cannot be read is read again under the lock, which
            // reports why.
            if (auto task = storage->GetTask(ids[k])) {
                out[k] = std::make_shared<const models::Task>(std::move(*task));
            }
        }
    };
    // The lambda refers to local variables, so this relies on ForEachSlice returning only when its
    // slices are done.
    base::ForEachSlice(
        ids.size(),
        base::SliceCount(ids.size(), 1),
        [&](std::size_t first, std::size_t last, std::size_t) { readSlice(first, last); });
}

// Saves first and changes the table afterwards, so a failed save leaves the table as it was. A
// task that is not in the table is refused before anything is written, which keeps a deleted task
// from coming back.
base::Status TaskManagerImpl::UpdateTask(const models::Task& task) {
    std::unique_lock lock(mu);
    auto it = tasks.find(task.ID);
    if (it == tasks.end()) {
        auto err = base::Errorf("task %s not found", task.ID);
        log::Error("Task not found for update", {{"task_id", task.ID}, {"error", err}});
        return err;
    }
    // The record as it was, for the counters; read before it is replaced.
    Slot& slot = *it->second;
    // The result is dropped on purpose: an unreadable old record must not prevent a new one from
    // being saved, and the branch below deals with that case.
    std::ignore = wholeLocked(slot);
    if (auto saved = storage->UpdateTask(task); !saved) {
        log::Error("Failed to update task in storage",
                   {{"task_id", task.ID}, {"error", saved.error()}});
        return base::Errorf("failed to update task in storage: %w", saved.error());
    }
    if (!slot.record) {
        // The stored record could not be read: the new one replaces it.
        stats.Removed(slot.summary.Status);
        stats.Added(task.Status);
        slot.record = std::make_shared<models::Task>(task);
    } else if (slot.record.get() != &task) {
        // The old figures are taken before the assignment overwrites them. The assignment goes
        // into the existing object, so a run holding a pointer to it sees the update. When the
        // caller passes that very object, there is nothing to copy and no earlier state to
        // compare.
        const auto before = TaskStats::Take(*slot.record);
        *slot.record = task;
        stats.Changed(before, task);
    }
    changedLocked();
    return {};
}

// Needs `mu` held exclusively. Logs and files go before the record, and a failure there is only a
// warning; if the record itself cannot be removed, the task stays in the table. Leaving the queue
// can put other tasks' runs into `deferred`, so a caller that may delete queued tasks has to call
// launchDeferred after unlocking.
base::Status TaskManagerImpl::deleteTaskLocked(const std::string& id, bool force) {
    auto it = tasks.find(id);
    if (it == tasks.end()) {
        auto err = base::Errorf("task %s not found", id);
        log::Error("Task not found for deletion", {{"task_id", id}, {"error", err}});
        return err;
    }
    const std::string status = it->second->Status();
    // Without force, a pending, queued or running task is refused before anything of it is
    // touched.
    if (!force && !models::IsTerminalStatus(status)) {
        auto err = base::Errorf("cannot delete task with status %s, only "
                                "completed/failed/cancelled tasks can be deleted",
                                status);
        log::Error("Cannot delete task with non-terminal status",
                   {{"task_id", id}, {"status", status}, {"error", err}});
        return err;
    }
    // A queued task leaves the queue; its request learns it was cancelled.
    dequeueLocked(id);
    if (auto cleared = storage->ClearTaskLogs(id); !cleared) {
        log::Warn("Failed to clear logs for task", {{"task_id", id}, {"error", cleared.error()}});
    }
    if (auto files = storage->ListTaskFiles(id)) {
        for (const auto& name : *files) {
            if (auto removed = storage->DeleteTaskFile(id, name); !removed) {
                log::Warn("Failed to delete file for task",
                          {{"task_id", id}, {"filename", name}, {"error", removed.error()}});
            }
        }
    }
    if (auto removed = storage->DeleteTask(id); !removed) {
        log::Error("Failed to delete task from storage",
                   {{"task_id", id}, {"error", removed.error()}});
        return base::Errorf("failed to delete task from storage: %w", removed.error());
    }
    stats.Removed(status);
    // The iterator is still valid here, because dequeueLocked changes slots at most and neither
    // adds nor removes table entries.
    tasks.erase(it);
    recordCache.Erase(id);
    changedLocked();
    return {};
}

base::Status TaskManagerImpl::DeleteTask(const std::string& id) {
    std::unique_lock lock(mu);
    return deleteTaskLocked(id, false);
}

base::Status TaskManagerImpl::ForceDeleteTask(const std::string& id) {
    // The run goes first: a playbook left running would write its output
    // into the directory removed below and re-create it. A new run started
    // between the wait and the lock is stopped in the next round.
    constexpr int kRounds = 3;
    for (int round = 1;; ++round) {
        stopRunAndWait(id);
        std::unique_lock lock(mu);
        // In rounds 1 and 2 a run still present sends the loop round again, and leaving the scope
        // frees the lock that stopRunAndWait needs. In round 3 the deletion goes ahead regardless,
        // so a run that will not end delays it by about three stop waits at most.
        if (active.contains(id) && round < kRounds) {
            continue;
        }
        auto deleted = deleteTaskLocked(id, true);
        // The deletion may have let queued tasks start, and launchDeferred takes the lock itself.
        lock.unlock();
        launchDeferred();
        return deleted;
    }
}

// Deletes what matches and returns how many deletions succeeded; a failed one does not stop the
// rest. Without force, unfinished tasks are refused one by one: of five matches with two still
// pending, at most three are deleted.
base::Result<std::int64_t> TaskManagerImpl::DeleteAllTasks(const models::TaskFilter& filter,
                                                           bool force) {
    if (force) {
        // The running IDs are gathered first and stopped after the lock is let go, because a run
        // needs that lock to end. They are stopped one after another, each with its own stop wait.
        std::vector<std::string> running;
        {
            std::shared_lock lock(mu);
            for (const auto& [id, run] : active) {
                if (auto it = tasks.find(id);
                    it != tasks.end() &&
                    passesFilter(id, it->second->Status(), it->second->ScenarioID(), filter)) {
                    running.push_back(id);
                }
            }
        }
        for (const auto& id : running) {
            stopRunAndWait(id);
        }
    }
    std::unique_lock lock(mu);
    // IDs are collected before deleting, since deleteTaskLocked erases from the table this loop
    // walks through.
    std::vector<std::string> ids;
    for (const auto& [id, slot] : tasks) {
        if (passesFilter(id, slot->Status(), slot->ScenarioID(), filter)) {
            ids.push_back(id);
        }
    }
    std::int64_t deleted = 0;
    for (const auto& id : ids) {
        if (deleteTaskLocked(id, force)) {
            ++deleted;
        }
    }
    lock.unlock();
    launchDeferred();
    return deleted;
}

// Lets the executor look at a record while no one can change it. `read` runs under the shared lock
// and must not call back into the manager.
void TaskManagerImpl::Read(const TaskPtr& task,
                           const std::function<void(const models::Task&)>& read) {
    std::shared_lock lock(mu);
    read(*task);
}

// The way to change a record while it is shared with the table. The change runs under the
// exclusive lock and must be short and must not call back into the manager; the counters and the
// table version follow from it.
void TaskManagerImpl::Mutate(const TaskPtr& task,
                             const std::function<void(models::Task&)>& change) {
    std::unique_lock lock(mu);
    // A record taken out of the table (a forced deletion) counts no more.
    const auto it = tasks.find(task->ID);
    // Comparing the pointers, not just the ID, makes sure that this is the object the table
    // counts. The deletion has already taken a removed task out of the counters, so counting its
    // later changes would put them wrong.
    const bool counted = it != tasks.end() && it->second->record == task;
    const auto before = counted ? TaskStats::Take(*task) : TaskStats::Before{};
    change(*task);
    if (counted) {
        stats.Changed(before, *task);
    }
    changedLocked();
}

// Takes a copy under the shared lock and releases it before UpdateTask, which takes the lock
// exclusively. For a record no longer in the table, UpdateTask returns an error and nothing is
// saved.
base::Status TaskManagerImpl::Publish(const TaskPtr& task) {
    models::Task snapshot;
    {
        std::shared_lock lock(mu);
        snapshot = *task;
    }
    return UpdateTask(snapshot);
}

// Claims a task for a run without asking admission. The check of `active` and the entry into it
// happen under one lock, so of two simultaneous requests one is refused. Each claim must be given
// back through endRun exactly once, or the task would count as running for good.
base::Result<std::pair<TaskPtr, std::shared_ptr<TaskManagerImpl::ActiveRun>>>
TaskManagerImpl::beginRun(const std::string& id) {
    std::unique_lock lock(mu);
    auto found = findLocked(id);
    if (!found) {
        return found.error();
    }
    if (active.contains(id)) {
        return base::Errorf("task %s is already running", id);
    }
    auto record = wholeLocked(**found);
    if (!record) {
        log::Error("Failed to read task to run", {{"task_id", id}, {"error", record.error()}});
        return record.error();
    }
    auto run = std::make_shared<ActiveRun>();
    // Each run gets a stop context of its own, which a cancel request or forced deletion triggers.
    // The callers put it in place of the one in the options they were given.
    std::tie(run->stopContext, run->stop) = base::WithCancel(base::Context::Background());
    // A shared future, because several threads may wait for the same run, for example a cancel
    // request and a forced deletion.
    run->ended = run->endedPromise.get_future().share();
    active[id] = run;
    // A task a queue left behind starts here when admission is off; the run
    // saves its record without the order.
    (*record)->QueueSeq.reset();
    changedLocked();
    return std::pair{*record, run};
}

// Frees the ID first and signals the end second, outside the lock, so that a woken waiter no
// longer finds this run in `active`. The signal can be given once per run; a second set_value
// would throw.
void TaskManagerImpl::endRun(const std::string& id, const std::shared_ptr<ActiveRun>& run) {
    {
        std::unique_lock lock(mu);
        // Erases the entry only if it is still this run's, so the claim of another run of the same
        // task is left alone.
        if (auto it = active.find(id); it != active.end() && it->second == run) {
            active.erase(it);
        }
    }
    run->endedPromise.set_value();
}

// Asks a run to stop and waits up to `stopWait` for its end; returns at once if there is none. It
// must be called without `mu`, because the run takes that lock in endRun and could not finish. A
// timeout is only logged, so a caller that depends on the end has to check `active` again.
void TaskManagerImpl::stopRunAndWait(const std::string& id) {
    std::shared_ptr<ActiveRun> run;
    {
        std::shared_lock lock(mu);
        if (auto it = active.find(id); it != active.end()) {
            run = it->second;
        }
    }
    if (!run) {
        return;
    }
    run->stop();
    if (run->ended.wait_for(stopWait) != std::future_status::ready) {
        log::Warn("Task run did not end in time after the request to stop", {{"task_id", id}});
    }
}

// Set this before other threads use the manager: the waits read the value without taking the lock.
void TaskManagerImpl::SetStopWait(std::chrono::milliseconds wait) {
    stopWait = wait;
}

// Hands a claimed run to a worker thread. On success the worker gives the claim back; if no worker
// starts, it is given back here. `l.status` is set by the worker alone, so after a false result
// the caller has to answer the request.
bool TaskManagerImpl::launch(Launch l) {
    const std::string id = l.record->ID;
    // The captured shared pointers keep the manager, the record and the run alive until the worker
    // is done, even if the task is deleted meanwhile.
    auto work = [self = shared_from_this(),
                 record = l.record,
                 run = l.run,
                 runOptions = l.options,
                 status = l.status]() mutable {
        // No exception may end the worker thread (that would end the
        // process): one that escapes the run fails the task instead.
        base::Status ran;
        try {
            ran = self->taskExecutor->Execute(record, runOptions);
        } catch (const std::exception& e) {
            self->taskExecutor->FailCrashedRun(record, e.what());
            ran = std::unexpected(base::Error("task run crashed"));
        } catch (...) {
            self->taskExecutor->FailCrashedRun(record, "unknown exception");
            ran = std::unexpected(base::Error("task run crashed"));
        }
        std::string finalStatus;
        {
            std::unique_lock lock(self->mu);
            // A run may return an error before it has set a final status, so the table's record is
            // made "failed" here. A cancelled task keeps its status, and a deleted one is no
            // longer found.
            if (!ran && record->Status != models::kTaskCancelled) {
                if (auto it = self->tasks.find(record->ID);
                    it != self->tasks.end() && it->second->record) {
                    auto& held = *it->second->record;
                    const auto before = TaskStats::Take(held);
                    held.Status = models::kTaskFailed;
                    self->stats.Changed(before, held);
                    self->changedLocked();
                }
            }
            finalStatus = record->Status;
        }
        // The order matters to whoever waits for the status: by the time it arrives, the ID is
        // free for another run, and the admission slot and hosts have been passed on.
        self->endRun(record->ID, run);
        self->runEnded(record->ID);
        status->set_value(finalStatus);
    };
    bool started = false;
    try {
        started = workers.Start(id, std::move(work));
    } catch (...) {
        // If the start throws, the claim and the admission slot are released before the exception
        // goes on; otherwise the task could not be run again and its hosts would stay taken.
        endRun(id, l.run);
        runEnded(id);
        throw;
    }
    if (!started) {
        endRun(id, l.run);
        runEnded(id);
    }
    return started;
}

// Turns admitted IDs into claimed runs and puts them into `deferred`. It starts none of them,
// because it runs under `mu`, which launch and the worker take themselves. The caller has to call
// launchDeferred once the lock is free.
void TaskManagerImpl::prepareLocked(std::vector<std::string> ids) {
    // During a server stop nothing new is claimed; the queued tasks keep their stored order.
    if (stopping) {
        return;
    }
    // Counts by index because the list can grow inside the loop, which would invalidate iterators.
    // If A was deleted and finishing A lets B in, {A} becomes {A, B} and B is handled in the next
    // round. The ID is copied for the same reason.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string id = ids[i];
        Waiting request;
        // Takes the request's options and promise out of the waiting list, so that its status is
        // answered in one place.
        if (auto node = waiting.extract(id)) {
            request = std::move(node.mapped());
        }
        auto it = tasks.find(id);
        // A missing table entry gives a null record instead of an error; the next check treats it
        // like an unreadable one.
        auto whole = it == tasks.end() ? base::Result<TaskPtr>(nullptr) : wholeLocked(*it->second);
        if (!whole || !*whole || active.contains(id)) {
            // Gone (or started otherwise) since it was queued: its slot and
            // hosts go to the next ones.
            request.status->set_value(std::string(models::kTaskCancelled));
            if (admission) {
                auto next = admission->Finish(id);
                ids.insert(ids.end(), next.begin(), next.end());
            }
            continue;
        }
        const TaskPtr& record = *whole;
        changedLocked();
        // The order is cleared in storage before the run starts, or a restart would take the task
        // for one still waiting. A failed save is logged and the run starts all the same.
        if (record->QueueSeq) {
            record->QueueSeq.reset();
            if (auto saved = storage->UpdateTask(*record); !saved) {
                log::Warn("Failed to save task leaving the queue",
                          {{"task_id", id}, {"error", saved.error()}});
            }
            log::Info("Queued task starts", {{"task_id", id}});
        }
        auto run = std::make_shared<ActiveRun>();
        std::tie(run->stopContext, run->stop) = base::WithCancel(base::Context::Background());
        run->ended = run->endedPromise.get_future().share();
        active[id] = run;
        request.options.stop = run->stopContext;
        deferred.push_back(Launch{record, run, request.options, request.status});
    }
}

// Starts what prepareLocked left behind and returns the IDs no worker took. The list is swapped
// out under the lock, so when two threads arrive together each prepared run is started by one of
// them.
std::vector<std::string> TaskManagerImpl::launchDeferred() {
    std::vector<Launch> ready;
    {
        std::unique_lock lock(mu);
        ready.swap(deferred);
    }
    std::vector<std::string> refused;
    for (auto& l : ready) {
        // ID and status are copied first, because the launch that holds them is moved away in the
        // call below.
        const std::string id = l.record->ID;
        auto status = l.status;
        if (!launch(std::move(l))) {
            // Never started: the request learns the status the task has.
            refused.push_back(id);
            status->set_value(std::string(models::kTaskPending));
        }
    }
    return refused;
}

// Gives a finished task's admission slot and hosts back and starts what they made room for. New
// runs are claimed under the lock and started after it. With admission off there is nothing to
// give back.
void TaskManagerImpl::runEnded(const std::string& id) {
    {
        std::unique_lock lock(mu);
        if (!admission) {
            return;
        }
        prepareLocked(admission->Finish(id));
    }
    launchDeferred();
}

// Returns true if the task was waiting in the queue. Its removal may let others through, such as
// one that was held back behind it, and these are prepared here; the caller starts them with
// launchDeferred after unlocking.
bool TaskManagerImpl::dequeueLocked(const std::string& id) {
    if (!admission) {
        return false;
    }
    std::vector<std::string> next;
    if (!admission->Remove(id, next)) {
        return false;
    }
    if (auto node = waiting.extract(id)) {
        node.mapped().status->set_value(std::string(models::kTaskCancelled));
    }
    prepareLocked(std::move(next));
    return true;
}

// Starts a run and returns a future of the task's final status. With admission on, it goes through
// the queue in three stages: check, find the hosts without the lock, then check again and submit.
// With admission off, it claims and launches directly.
base::Result<StatusFuture> TaskManagerImpl::ExecuteTaskAsync(const std::string& id,
                                                             const RunOptions& options) {
    // Stays empty when admission is off, which is how the code below picks its path.
    std::optional<models::Task> snapshot;
    {
        std::shared_lock lock(mu);
        if (admission) {
            auto found = findLocked(id);
            if (!found) {
                return found.error();
            }
            if (active.contains(id) || admission->IsQueued(id)) {
                return base::Errorf("task %s is already running", id);
            }
            auto record = readLocked(**found);
            if (!record) {
                return record.error();
            }
            snapshot = **record;
        }
    }
    if (!snapshot) {
        // Admission off: the run starts at once, as it always did.
        auto begun = beginRun(id);
        if (!begun) {
            return begun.error();
        }
        RunOptions runOptions = options;
        runOptions.stop = begun->second->stopContext;
        auto status = std::make_shared<std::promise<std::string>>();
        StatusFuture future = status->get_future();
        if (!launch(Launch{begun->first, begun->second, runOptions, status})) {
            return base::Errorf("task %s is already running", id);
        }
        return future;
    }
    // The hosts are found without the lock: an inventory may take a while to
    // list the first time.
    const std::vector<std::string> hosts =
        runHosts ? runHosts->Of(*snapshot) : std::vector<std::string>{};
    StatusFuture future;
    {
        std::unique_lock lock(mu);
        // Everything is checked anew, because the lock was free while the hosts were looked up:
        // the task may have been deleted, started or queued by another request since.
        auto found = findLocked(id);
        if (!found) {
            return found.error();
        }
        if (active.contains(id) || admission->IsQueued(id)) {
            return base::Errorf("task %s is already running", id);
        }
        auto record = wholeLocked(**found);
        if (!record) {
            return record.error();
        }
        const std::int64_t seq = nextSeq++;
        Waiting request{options, std::make_shared<std::promise<std::string>>()};
        future = request.status->get_future();
        // The request must be in `waiting` before prepareLocked runs, which takes it from there;
        // otherwise the run would get a different promise and the caller's future would never be
        // answered by it. The future is taken before the move.
        waiting[id] = std::move(request);
        auto ready = admission->Submit(id, seq, hosts);
        // Queue places are part of every answer built from the table.
        changedLocked();
        // An ID missing from the admitted ones has to wait. Its status stays "pending"; together
        // with the saved order, that is how StartAdmission recognizes it after a restart.
        if (std::ranges::find(ready, id) == ready.end()) {
            // Waits: the order is saved so that a restart keeps it.
            (*record)->QueueSeq = seq;
            if (auto saved = storage->UpdateTask(**record); !saved) {
                log::Warn("Failed to save queued task",
                          {{"task_id", id}, {"error", saved.error()}});
            }
            log::Info("Task queued",
                      {{"task_id", id},
                       {"position", admission->Position(id).value_or(0)},
                       {"hosts", joinHosts(hosts)}});
        }
        prepareLocked(std::move(ready));
    }
    auto refused = launchDeferred();
    // A refused start is answered with an error, so the future, already set to "pending", is not
    // handed out.
    if (std::ranges::find(refused, id) != refused.end()) {
        return base::Errorf("task %s is already running", id);
    }
    return future;
}

// Runs the task and returns when it is over, with the executor's own result. It claims the task
// directly and does not pass through the admission queue.
base::Status TaskManagerImpl::ExecuteTask(const std::string& id, const RunOptions& options) {
    auto begun = beginRun(id);
    if (!begun) {
        return begun.error();
    }
    TaskPtr record = begun->first;
    std::shared_ptr<ActiveRun> run = begun->second;
    RunOptions runOptions = options;
    runOptions.stop = run->stopContext;
    base::Status ran;
    // The lambda writes to local variables by reference, so it relies on Run returning only after
    // the work has ended. The claim is released below whether or not the work was started.
    const bool started = workers.Run(id, [&] { ran = taskExecutor->Execute(record, runOptions); });
    endRun(id, run);
    if (!started) {
        return base::Errorf("task %s is already running", id);
    }
    return ran;
}

// Handles three cases: an active run is asked to stop and waited for, a task that has not started
// is changed on record alone, and a finished one is refused with its status in the error's
// payload. The returned status is what the table says at the end.
base::Result<CancelOutcome> TaskManagerImpl::CancelTask(const std::string& idOrPrefix) {
    std::shared_ptr<ActiveRun> run;
    std::string id;
    {
        std::unique_lock lock(mu);
        auto resolved = resolveTaskIDLocked(idOrPrefix);
        if (!resolved) {
            return resolved.error();
        }
        id = *resolved;
        Slot& slot = *tasks.at(id);
        const bool queued = admission && admission->IsQueued(id);
        if (auto it = active.find(id); it != active.end()) {
            run = it->second;
        } else if (queued || slot.Status() == models::kTaskPending) {
            // Not started: nothing to stop, the record alone changes.
            auto whole = wholeLocked(slot);
            if (!whole) {
                log::Error("Failed to read task to cancel",
                           {{"task_id", id}, {"error", whole.error()}});
                return whole.error();
            }
            const TaskPtr& task = *whole;
            // The change is made on a copy and saved first, so if the save fails the task is still
            // pending and, if queued, keeps its place.
            models::Task changed = *task;
            changed.Status = models::kTaskCancelled;
            changed.QueueSeq.reset();
            if (auto saved = storage->UpdateTask(changed); !saved) {
                log::Error("Failed to save cancelled task",
                           {{"task_id", id}, {"error", saved.error()}});
                return base::Errorf("failed to save cancelled task: %w", saved.error());
            }
            const auto before = TaskStats::Take(*task);
            *task = std::move(changed);
            stats.Changed(before, *task);
            changedLocked();
            // A queued task leaves the queue; what waited behind it may start.
            dequeueLocked(id);
            log::Info("Task cancelled", {{"task_id", id}, {"queued", queued}});
        } else {
            return base::Errorf("task %s is not running", id).With(TaskNotRunning{slot.Status()});
        }
        // For a run, the lock is released at the end of this block, before the wait, since the run
        // needs it to finish. Without a run, the tasks behind the cancelled one are started and
        // the answer is ready.
        if (!run) {
            lock.unlock();
            launchDeferred();
            return CancelOutcome{id, std::string(models::kTaskCancelled)};
        }
    }
    log::Info("Cancelling task", {{"task_id", id}});
    run->stop();
    if (run->ended.wait_for(stopWait) != std::future_status::ready) {
        log::Warn("Task run did not end in time after the request to stop", {{"task_id", id}});
    }
    // The status is read after the wait, because the run may have finished before the request
    // reached it and then says "completed" or "failed". After a timeout it may still say
    // "running".
    std::shared_lock lock(mu);
    auto it = tasks.find(id);
    // Deleted meanwhile (a forced deletion stops the run too): it is gone.
    return CancelOutcome{
        id, it != tasks.end() ? it->second->Status() : std::string(models::kTaskCancelled)};
}

void TaskManagerImpl::StopRuns(std::chrono::milliseconds grace) {
    {
        // Queued tasks stay queued, in their stored order, for the next start.
        std::unique_lock lock(mu);
        // Must be set before the workers are stopped: each ending run calls runEnded, which would
        // otherwise start the next queued task in the middle of the shutdown.
        stopping = true;
    }
    workers.Stop(grace);
    // The records the stopped runs saved go into the task index now, so the
    // next start finds it current.
    storage->FlushTaskIndex();
}

std::optional<std::uint64_t> TaskManagerImpl::Version() const {
    // Read atomically without `mu`, so asking for the version does not wait for a writer or a long
    // listing.
    return tableVersion.load(std::memory_order_acquire);
}

// There is room for one listener; setting another replaces it.
void TaskManagerImpl::OnChange(std::function<void()> listener) {
    std::unique_lock lock(mu);
    changeListener = std::move(listener);
}

// Both lists are taken under one lock, so a task moving from the queue to running is not missing
// from both or shown in both. With admission off, both are empty.
std::pair<std::vector<RunningEntry>, std::vector<QueuedEntry>> TaskManagerImpl::AdmissionState() {
    std::shared_lock lock(mu);
    if (!admission) {
        return {};
    }
    return {admission->Running(), admission->Queued()};
}

// Turns admission on if the limit is above zero, then submits the tasks a previous server left
// queued. With a limit of zero or less, these tasks start at once, as ExecuteTaskAsync does
// without admission.
void TaskManagerImpl::StartAdmission(AdmissionSettings settings, std::shared_ptr<RunHosts> hosts) {
    std::vector<std::pair<std::int64_t, std::string>> queued; // order and ID
    {
        std::unique_lock lock(mu);
        if (settings.maxRunning > 0) {
            admission.emplace(settings);
            runHosts = std::move(hosts);
        }
        for (const auto& [id, slot] : tasks) {
            if (auto seq = slot->QueueSeq(); seq && slot->Status() == models::kTaskPending) {
                queued.emplace_back(*seq, id);
            }
        }
    }
    // Pairs sort by their first part, so tasks with orders 7 and 4 are submitted as 4, then 7, and
    // keep their turn. This happens outside the lock, which ExecuteTaskAsync takes.
    std::ranges::sort(queued);
    for (const auto& [seq, id] : queued) {
        log::Info("Re-admitting queued task", {{"task_id", id}, {"queue_seq", seq}});
        // No one waits for these runs, so the future is dropped; that does not affect the run. A
        // task that cannot be submitted is logged and the others go on.
        if (auto started = ExecuteTaskAsync(id); !started) {
            log::Warn("Failed to re-admit queued task",
                      {{"task_id", id}, {"error", started.error()}});
        }
    }
}

void TaskManagerImpl::WaitForWorkers() {
    workers.Wait();
}

// Accepts a full ID or an unambiguous beginning of one. With "a1f", "a2c" and "b0" in the table,
// "b" gives "b0", "a" is ambiguous and its error lists both matches, and "c" is not found.
base::Result<std::string>
TaskManagerImpl::resolveTaskIDLocked(const std::string& idOrPrefix) const {
    // An exact match wins, even if other IDs begin with the same characters.
    if (tasks.contains(idOrPrefix)) {
        return idOrPrefix;
    }
    std::vector<std::string> matches;
    // In an ordered table the IDs with a common beginning stand together, so the search starts at
    // the first candidate and stops at the first ID that differs.
    for (auto it = tasks.lower_bound(idOrPrefix);
         it != tasks.end() && it->first.starts_with(idOrPrefix);
         ++it) {
        matches.push_back(it->first);
    }
    if (matches.size() == 1) {
        return matches.front();
    }
    if (matches.size() > 1) {
        models::AmbiguousIDError ambiguous{idOrPrefix, {}};
        for (const auto& id : matches) {
            ambiguous.Matches.push_back({id, "", "task"});
        }
        return models::MakeAmbiguousIDError(std::move(ambiguous));
    }
    auto err = base::Errorf("task %s not found", idOrPrefix);
    log::Error("Task not found", {{"task_id", idOrPrefix}, {"error", err}});
    return std::move(err).With(base::NotFound{});
}

// The lock covers only finding the ID; the log is read after it is released, so a long log does
// not hold up running tasks.
base::Result<std::vector<models::LogEntry>>
TaskManagerImpl::GetTaskLogs(const std::string& idOrPrefix, const models::LogFilter& filter) {
    std::string id;
    {
        std::shared_lock lock(mu);
        auto resolved = resolveTaskIDLocked(idOrPrefix);
        if (!resolved) {
            return resolved.error();
        }
        id = *resolved;
    }
    return storage->GetTaskLogs(id, filter);
}

// The plain version: it loads the matching entries into memory, writes them to `fd` and returns
// their number.
base::Result<std::int64_t> TaskManager::WriteTaskLogsJSON(const std::string& idOrPrefix,
                                                          const models::LogFilter& filter,
                                                          int fd) {
    auto entries = GetTaskLogs(idOrPrefix, filter);
    if (!entries) {
        return entries.error();
    }
    DORVANE_TRY(storage::WriteLogEntriesJSON(*entries, fd));
    return static_cast<std::int64_t>(entries->size());
}

// Leaves reading and writing to the storage instead of collecting the entries here first. As in
// GetTaskLogs, the lock is released before the log is touched.
base::Result<std::int64_t> TaskManagerImpl::WriteTaskLogsJSON(const std::string& idOrPrefix,
                                                              const models::LogFilter& filter,
                                                              int fd) {
    std::string id;
    {
        std::shared_lock lock(mu);
        auto resolved = resolveTaskIDLocked(idOrPrefix);
        if (!resolved) {
            return resolved.error();
        }
        id = *resolved;
    }
    return storage->WriteTaskLogsJSON(id, filter, fd);
}

// Takes a full ID, not a prefix, and asks the storage directly without looking at the table.
base::Result<std::optional<models::DisplayInfo>>
TaskManagerImpl::GetTaskDisplayInfo(const std::string& id) {
    return storage->GetDisplayInfo(id);
}

} // namespace dorvane::task
