/*
 * Runs a task's plugin steps one after another and keeps the task's record up to date with them.
 * Execute owns the task's status and walks the steps; runStep prepares one step's configuration,
 * runs its action and notes how it ended. Changes go into the record through records.Mutate and
 * are saved by records.Publish, so an end that is not published exists only in the record. Two
 * signals can end a run: options.stop, a cancel request, and the context runs, which stands for a
 * server stop. While an action runs, executorLogSink carries its output and per-host counts back
 * to the storage and the record.
 */
#include "task/executor.hpp"

#include "base/format.hpp"
#include "base/time.hpp"
#include "log/logger.hpp"
#include "plugin/builtin_deploy_config.hpp"
#include "plugin/injector.hpp"
#include "precheck/precheck.hpp"
#include "storage/layout.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace dorvane::task {

namespace {

// Shared by crashedStep and FailCrashedRun, so both kinds of crash read the same on the record.
constexpr std::string_view kInternalErrorPrefix = "internal error: ";

// Marks step `index` failed with the exception's text; the caller fails the
// task and saves it.
base::Status
crashedStep(TaskRecords& records, const TaskPtr& task, std::size_t index, std::string_view what) {
    std::string text(kInternalErrorPrefix);
    text += what;
    records.Mutate(task, [&](models::Task& t) {
        if (index < t.PluginExecutions.size()) {
            auto& exec = t.PluginExecutions[index];
            exec.Status = models::kExecFailed;
            exec.EndTime = base::Time::Now();
            exec.Error = text;
        }
    });
    log::Error("Plugin execution crashed", {{"error", what}});
    // Carries no RunCancelled mark, so Execute takes its failure branch with this error.
    return base::Error(std::move(text));
}

} // namespace

TaskExecutorImpl::TaskExecutorImpl(std::shared_ptr<storage::Storage> store,
                                   std::shared_ptr<plugin::PluginManager> plugins,
                                   std::shared_ptr<plugin::ActionRunner> actions,
                                   TaskRecords& taskRecords,
                                   base::Context runContext)
    : storage(std::move(store)), pluginManager(std::move(plugins)),
      actionRunner(std::move(actions)), records(taskRecords), runs(std::move(runContext)) {}

// A cancelled task counts as a success here once its status is saved; an error means that a step
// failed or that a save did. The first step that fails ends the task, and the steps behind it are
// not started.
base::Status TaskExecutorImpl::Execute(const TaskPtr& task, const RunOptions& options) {
    std::string taskID;
    std::size_t count = 0;
    // The step count is read once, and the loop below relies on it for its bounds.
    records.Read(task, [&](const models::Task& t) {
        taskID = t.ID;
        count = t.PluginExecutions.size();
    });
    auto logger = log::WithFields({{"task_id", taskID}});
    // A cancel request that came before a step started (or between two
    // steps) ends the task here; the steps not started stay "pending".
    auto endCancelled = [&]() -> base::Status {
        records.Mutate(task, [](models::Task& t) { t.Status = models::kTaskCancelled; });
        logger->Info("Task cancelled");
        if (auto published = records.Publish(task); !published) {
            logger->Error("Failed to update task status after cancel",
                          {{"error", published.error()}});
            return base::Errorf("failed to update task status after cancel: %w", published.error());
        }
        return {};
    };
    // Checked before the task is marked running, so a task cancelled while it waited goes straight
    // to cancelled.
    if (options.stop.Cancelled()) {
        return endCancelled();
    }
    logger->Info("Task started");

    records.Mutate(task, [](models::Task& t) { t.Status = models::kTaskRunning; });
    // If this save fails, the task ends before any step has started.
    if (auto published = records.Publish(task); !published) {
        logger->Error("Failed to update task status", {{"error", published.error()}});
        return base::Errorf("failed to update task status: %w", published.error());
    }

    for (std::size_t i = 0; i < count; ++i) {
        // When the server is stopping too, the loop goes on into runStep on purpose. There the set
        // stop keeps the action from starting, and runs being cancelled makes the step read as
        // interrupted and failed instead of cancelled; the task then ends as failed.
        if (options.stop.Cancelled() && !runs.Cancelled()) {
            return endCancelled();
        }
        models::PluginExecution step;
        records.Read(task, [&](const models::Task& t) { step = t.PluginExecutions[i]; });
        logger->Info("Plugin execution started",
                     {{"plugin_name", step.Name},
                      {"plugin_version", step.PluginVersion},
                      {"action", step.Action}});
        // An exception in a step (an allocation that failed, a library that
        // threw) fails this task like any other error and leaves the worker,
        // and with it the server, running.
        base::Status ran;
        try {
            // A failed step, or the last one, ends the task: both ends are
            // saved together below.
            ran = runStep(task, i, options, true);
        } catch (const std::exception& e) {
            ran = crashedStep(records, task, i, e.what());
        } catch (...) {
            ran = crashedStep(records, task, i, "unknown exception");
        }
        // runStep puts the RunCancelled mark on an error only when a cancel request ended the
        // step. This has to come before the general check, which would turn the cancel into a
        // failure.
        if (!ran && ran.error().Is<RunCancelled>()) {
            return endCancelled();
        }
        if (!ran) {
            records.Mutate(task, [](models::Task& t) { t.Status = models::kTaskFailed; });
            logger->Error("Task failed", {{"error", ran.error()}});
            if (auto published = records.Publish(task); !published) {
                logger->Error(
                    "Failed to update task status after failure",
                    {{"update_error", published.error()}, {"original_error", ran.error()}});
                // The save error is the one wrapped; the step's own error is added as text so that
                // neither is lost.
                return base::Errorf(
                    "failed to update task status after failure: %w (original error: %v)",
                    published.error(),
                    ran.error());
            }
            return base::Errorf("plugin execution failed: %w", ran.error());
        }
        logger->Info("Plugin execution completed", {{"plugin_name", step.Name}});
    }

    // The last step's end was left unsaved by runStep, so the Publish below saves it together with
    // the task's status. A task without steps comes here right after being marked running.
    records.Mutate(task, [](models::Task& t) { t.Status = models::kTaskCompleted; });
    logger->Info("Task completed");
    if (auto published = records.Publish(task); !published) {
        logger->Error("Failed to update task completion status", {{"error", published.error()}});
        return base::Errorf("failed to update task completion status: %w", published.error());
    }
    return {};
}

base::Status
TaskExecutorImpl::ExecutePlugin(const TaskPtr& task, std::size_t index, const RunOptions& options) {
    // Runs a single step without touching the task's own status. Passing false makes runStep
    // publish a completed or failed action itself, as no closing save follows here.
    return runStep(task, index, options, false);
}

// Takes one step from running to its recorded end. endSavedByCaller skips the save after a failed
// action and after the last step's success, because Execute publishes the task's final status
// right afterwards. A completed step with others behind it is saved either way, so the progress of
// a long task is kept.
base::Status TaskExecutorImpl::runStep(const TaskPtr& task,
                                       std::size_t index,
                                       const RunOptions& options,
                                       bool endSavedByCaller) {
    std::string taskID;
    std::string scenarioID;
    models::PluginExecution step;
    bool known = false;
    // The bounds check, the reset and the copy happen in one Mutate. The code below reads its own
    // copy in step, and an index out of range leaves the record unchanged, with known still false.
    records.Mutate(task, [&](models::Task& t) {
        if (index >= t.PluginExecutions.size()) {
            return;
        }
        known = true;
        taskID = t.ID;
        scenarioID = t.ScenarioID;
        auto& exec = t.PluginExecutions[index];
        exec.Status = models::kExecRunning;
        exec.StartTime = base::Time::Now();
        // A step run again must not show the error or end time of its
        // previous run while it is running, nor keep them if it now succeeds.
        exec.Error.reset();
        exec.EndTime.reset();
        exec.Hosts.clear();
        step = exec;
    });
    if (!known) {
        return base::Errorf("invalid plugin index %d", index);
    }
    auto logger = log::WithFields({{"task_id", taskID}});
    // For failures found before the action runs. It changes the record without publishing it, and
    // may index directly because known has vouched for the index.
    auto fail = [&](std::string errorText) {
        records.Mutate(task, [&](models::Task& t) {
            auto& exec = t.PluginExecutions[index];
            exec.Status = models::kExecFailed;
            exec.Error = std::move(errorText);
        });
    };

    auto definition = pluginManager->GetPlugin(step.Name, step.PluginVersion);
    if (!definition) {
        fail(base::Sprintf("plugin %s-%s not found", step.Name, step.PluginVersion));
        logger->Error("Plugin execution failed",
                      {{"plugin_name", step.Name}, {"error", definition.error()}});
        return definition.error();
    }

    // The execution carries "PersistRootDir" from here on. A plugin task's
    // parameters and its execution's configuration are one map: the key shows
    // in both.
    base::Value config = step.Config;
    if (auto applied = plugin::ApplyBuiltinDeployConfig(config); !applied) {
        fail(base::Sprintf("builtin deploy config: %v", applied.error()));
        logger->Error("Plugin execution failed",
                      {{"plugin_name", step.Name}, {"error", applied.error()}});
        return base::Errorf("builtin deploy config: %w", applied.error());
    }
    records.Mutate(task, [&](models::Task& t) {
        // Has to be worked out before Config is overwritten: afterwards the old Parameters would
        // be compared with the new configuration and a shared map would look like two different
        // ones. Scenario tasks and tasks with several steps keep their Parameters.
        const bool shared = t.ScenarioID.empty() && t.PluginExecutions.size() == 1 &&
                            t.Parameters == t.PluginExecutions[index].Config &&
                            !t.Parameters.is_null();
        t.PluginExecutions[index].Config = config;
        if (shared) {
            t.Parameters = config;
        }
    });

    // What the action runs with: the configuration injected into the
    // plugin's settings, or as it is for a plugin without settings.
    base::Value injected = config;
    if ((*definition)->Settings) {
        auto merged = plugin::defaultInjector{}.Inject(*(*definition)->Settings, config);
        if (!merged) {
            fail(base::Sprintf("config injection failed: %v", merged.error()));
            logger->Error("Plugin execution failed",
                          {{"plugin_name", step.Name}, {"error", merged.error()}});
            return merged.error();
        }
        // Checks the merged values, not the raw configuration, so values that come from the
        // plugin's own settings are covered too. Nothing has been started at this point.
        auto result = precheck::CheckSettings(*(*definition)->Settings, *merged);
        if (!result.Valid) {
            auto err = base::Errorf("precheck failed: %s", precheck::Summary(result));
            fail(err.message());
            logger->Error("Plugin execution failed", {{"plugin_name", step.Name}, {"error", err}});
            if (auto published = records.Publish(task); !published) {
                return base::Errorf("failed to update task after precheck error: %w (original: %v)",
                                    published.error(),
                                    err);
            }
            return err;
        }
        injected = std::move(*merged);
    }

    // Stays null without a storage or a task ID; the action then runs with no log sink.
    std::shared_ptr<plugin::ExecutorOutput> sink;
    if (storage && !taskID.empty()) {
        // The per-host counts show on the record as the run's events come;
        // they are saved with the step's end.
        sink = std::make_shared<executorLogSink>(
            storage,
            taskID,
            index,
            [this, task, index](const std::map<std::string, models::HostCounts>& hosts) {
                // Each call replaces the whole map, so the callback must be given full counts, not
                // increments. It captures this, so the executor has to outlive the sink.
                records.Mutate(task, [&](models::Task& t) {
                    if (index < t.PluginExecutions.size()) {
                        t.PluginExecutions[index].Hosts = hosts;
                    }
                });
            });
    }
    plugin::ActionRequest request;
    request.Name = step.Name;
    request.PluginVersion = step.PluginVersion;
    request.Action = step.Action;
    request.Config = std::move(injected);
    request.ExecutorLog = sink;
    request.TaskID = taskID;
    plugin::RunControl control;
    // Only the task's own stop goes in here; the server-wide context is handed to RunResolved
    // separately as runs.
    control.stop = options.stop;
    control.timeout = options.timeout;
    // The run's process group is kept in the task's directory while it runs,
    // so that a server started after an abrupt end can stop what is left.
    if (storage && !taskID.empty()) {
        // Captures its own shared pointer to the storage. A record that can't be saved is only
        // logged, and the run goes on.
        control.onStart = [st = storage, taskID](const base::ProcessGroupRecord& group) {
            if (auto saved = st->SaveRunRecord(taskID, group); !saved) {
                log::Warn("Failed to save run record",
                          {{"task_id", taskID}, {"error", saved.error()}});
            }
        };
    }
    // Looks at the stop once more, since a cancel may have come during the preparation above. The
    // made-up error then goes through the same branch as a run that was stopped midway.
    base::Status ran = options.stop.Cancelled()
                           ? base::Status(std::unexpected(base::Error(kCancelledError)))
                           : actionRunner->RunResolved(runs, **definition, request, control);
    // Done after success, failure and cancel alike, so that a later server start doesn't find a
    // process group whose run is already over.
    if (storage && !taskID.empty()) {
        if (auto removed = storage->DeleteRunRecord(taskID); !removed) {
            log::Warn("Failed to remove run record",
                      {{"task_id", taskID}, {"error", removed.error()}});
        }
    }

    const auto ended = base::Time::Now();
    if (!ran) {
        // Why the run ended decides what the step says: a server stop, the
        // time limit, a cancel request, or the playbook's own failure.
        std::string execStatus(models::kExecFailed);
        std::string errorText;
        // Null unless the error carries a TimedOut. A limit of 90 seconds reaches FormatDuration
        // as 90,000,000,000 nanoseconds.
        const auto* timedOut = ran.error().As<base::TimedOut>();
        // The order of these checks matters, as several can hold at once. A server stop wins over
        // all others, and a run that hit its limit is reported as timed out even if a cancel
        // request has come by then. Only the cancel case changes the status; the others stay
        // failed.
        if (runs.Cancelled()) {
            errorText = kInterruptedError;
        } else if (timedOut != nullptr) {
            errorText = "timed out after " +
                        base::FormatDuration(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(timedOut->limit));
        } else if (options.stop.Cancelled()) {
            execStatus = models::kExecCancelled;
            errorText = kCancelledError;
        } else {
            errorText = ran.error().message();
        }
        records.Mutate(task, [&](models::Task& t) {
            auto& exec = t.PluginExecutions[index];
            exec.EndTime = ended;
            exec.Status = execStatus;
            exec.Error = errorText;
        });
        if (execStatus == models::kExecCancelled) {
            logger->Info("Plugin execution cancelled", {{"plugin_name", step.Name}});
            // Not published here: Execute recognises the mark and saves the step along with the
            // task's cancelled status.
            return base::Error(kCancelledError).With(RunCancelled{});
        }
        logger->Error("Plugin execution failed",
                      {{"plugin_name", step.Name}, {"error", ran.error()}});
        if (endSavedByCaller) {
            return ran.error();
        }
        if (auto published = records.Publish(task); !published) {
            return base::Errorf("failed to update task after plugin error: %w (original: %v)",
                                published.error(),
                                ran.error());
        }
        return ran.error();
    }
    bool last = false;
    records.Mutate(task, [&](models::Task& t) {
        auto& exec = t.PluginExecutions[index];
        exec.EndTime = ended;
        exec.Status = models::kExecCompleted;
        // With three steps only index 2 gives true; indexes 0 and 1 go on to the Publish below.
        last = index + 1 == t.PluginExecutions.size();
    });
    if (last && endSavedByCaller) {
        return {};
    }
    if (auto published = records.Publish(task); !published) {
        return base::Errorf("failed to update task after plugin completion: %w", published.error());
    }
    return {};
}

// For an exception that got past the per-step handling. Being noexcept, it would end the whole
// process if anything escaped, so even building the text sits inside the try.
void TaskExecutorImpl::FailCrashedRun(const TaskPtr& task, std::string_view what) noexcept {
    try {
        std::string text(kInternalErrorPrefix);
        text += what;
        records.Mutate(task, [&](models::Task& t) {
            t.Status = models::kTaskFailed;
            // The task is already marked failed above; without steps there is none to blame, and
            // back() below needs at least one.
            if (t.PluginExecutions.empty()) {
                return;
            }
            // Blames the step that was running, or the last one if none was. With completed,
            // running, pending the second gets the error; with completed, pending it goes to the
            // pending one.
            auto step =
                std::find_if(t.PluginExecutions.begin(),
                             t.PluginExecutions.end(),
                             [](const auto& exec) { return exec.Status == models::kExecRunning; });
            auto& exec = step != t.PluginExecutions.end() ? *step : t.PluginExecutions.back();
            exec.Status = models::kExecFailed;
            exec.EndTime = base::Time::Now();
            exec.Error = text;
        });
        log::Error("Task run crashed", {{"error", what}});
        if (auto published = records.Publish(task); !published) {
            log::Error("Failed to save the task after a crash", {{"error", published.error()}});
        }
    } catch (...) {
        // Nothing more can be done for this task; the server goes on.
    }
}

void executorLogSink::Record(const std::string& message, const base::Value& fields) {
    models::LogEntry entry;
    entry.Timestamp = base::Time::Now();
    entry.Level = "INFO";
    entry.Message = message;
    // Empty or non-object fields are left off the entry. A failed save below is logged and not
    // passed on, so a log problem doesn't fail the run.
    if (fields.is_object() && !fields.empty()) {
        entry.Fields = fields;
    }
    if (auto saved = st->SaveTaskLog(taskID, entry); !saved) {
        log::Warn("Failed to save executor output to task log",
                  {{"task_id", taskID}, {"error", saved.error()}});
    }
}

} // namespace dorvane::task

namespace dorvane::task {

std::filesystem::path executorLogSink::OutputFile() {
    auto path = st->PrepareTaskStepOutput(taskID, stepIndex);
    if (!path) {
        log::Warn("Failed to prepare the step's output file, keeping output in memory",
                  {{"task_id", taskID}, {"error", path.error()}});
        // An empty path tells the caller that there is no file to write to.
        return {};
    }
    return *path;
}

void executorLogSink::RecordOutputFile(const std::string& message,
                                       const base::Value& fields,
                                       const std::filesystem::path& outputFile) {
    models::LogEntry entry;
    entry.Timestamp = base::Time::Now();
    entry.Level = "INFO";
    entry.Message = message;
    // Unlike in Record, the entry gets an object in every case; null fields, for example, become
    // {}.
    entry.Fields = fields.is_object() ? fields : base::Value::object();
    if (auto saved = st->SaveTaskLogOutput(taskID, entry, outputFile); !saved) {
        log::Warn("Failed to save executor output to task log",
                  {{"task_id", taskID}, {"error", saved.error()}});
    }
}

} // namespace dorvane::task

namespace dorvane::task {

std::filesystem::path executorLogSink::EventsFile() {
    auto output = st->PrepareTaskStepOutput(taskID, stepIndex);
    if (!output || output->empty()) {
        return {};
    }
    // The output file is <base>/tasks/<id>/output/<index>.log; the events
    // go beside it where the storage's Layout puts them.
    const storage::Layout layout(output->parent_path().parent_path().parent_path().parent_path());
    // Proves the guess about the root by building the output path again. A storage that lays out
    // its files differently fails the comparison and gets an empty path, rather than events
    // written to a wrong place.
    if (layout.TaskStepOutput(taskID, stepIndex) != *output) {
        return {};
    }
    return layout.TaskStepEvents(taskID, stepIndex);
}

void executorLogSink::HostResults(const std::map<std::string, models::HostCounts>& hosts) {
    // The callback is optional; without one the counts are dropped.
    if (onHosts) {
        onHosts(hosts);
    }
}

} // namespace dorvane::task
