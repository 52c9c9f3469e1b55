#pragma once

// The action runner: one action of one plugin, unpacked into a working
// directory of its own, configuration values filled into the workspace, paths
// resolved, and handed to an executor. Task steps run on the caller's thread
// (RunResolved); single actions outside any task run on background workers
// (ExecuteAction).
//
// The runner belongs to the plugin catalogue (PluginManagerImpl), which it
// asks for definitions and archive paths; it takes no catalogue lock itself
// and holds none of its own while an action runs.

#include "archive/extract.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/value.hpp"
#include "base/worker_group.hpp"
#include "models/plugin.hpp"
#include "plugin/executor.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace dorvane::plugin {

class PluginManagerImpl;

// The input of `ActionRunner::RunAction` and `ActionRunner::RunResolved`.
struct ActionRequest {
    std::string Name;                            // plugin name
    std::string PluginVersion;                   //
    std::string Action;                          // key in the definition's run.actions
    base::Value Config;                          // runtime configuration; null when absent
    std::shared_ptr<ExecutorOutput> ExecutorLog; // may be null
    std::string TaskID;                          // may be empty
};

// The runner's settings for every run: the grace period between SIGTERM and
// SIGKILL of a stop, and the time limit of an action that sets none.
struct RunLimits {
    std::chrono::milliseconds grace{std::chrono::seconds{10}};
    std::optional<std::chrono::milliseconds> defaultTimeout;
};

class ActionRunner {
public:
    // `catalogue` must outlive the runner (it owns it). Workspaces of tasks go
    // under `baseDir`. Destroying the runner waits for its background actions.
    ActionRunner(PluginManagerImpl& catalogue,
                 std::string baseDir,
                 std::shared_ptr<archive::ArchiveExtractor> extractor);
    ActionRunner(const ActionRunner&) = delete;
    ActionRunner& operator=(const ActionRunner&) = delete;

    // Runs one action synchronously: looks the plugin up, gives
    // `request.Config` the built-in "PersistRootDir" key, injects it into the
    // plugin's settings, then does what RunResolved does.
    [[nodiscard]] base::Status RunAction(const base::Context& ctx, ActionRequest& request);

    // Runs one action synchronously in the task's plugin directory (or a
    // temporary one without a task). `definition` is what the catalogue gave
    // for `request.Name` and `request.PluginVersion`; `request.Config` is the
    // configuration as injected, used as it is. `control` carries the run's
    // stop request, start notice and time limit: a limit set there wins over
    // the action's `timeout` and the runner's default; the grace period is
    // always the runner's.
    [[nodiscard]] base::Status RunResolved(const base::Context& ctx,
                                           const models::PluginDefinition& definition,
                                           const ActionRequest& request,
                                           RunControl control = {});

    // Starts `action` of the plugin on a background worker and returns the
    // execution ID at once; the outcome only reaches the server log. The
    // configuration is used as given: no built-in key, no injection.
    [[nodiscard]] base::Result<std::string> ExecuteAction(const std::string& name,
                                                          const std::string& version,
                                                          const std::string& action,
                                                          const base::Value& configuration);

    // Ends the background actions still running (server shutdown) and waits
    // up to `grace` for their workers.
    void StopBackgroundActions(std::chrono::milliseconds grace);
    // Blocks until every background action started by ExecuteAction has ended.
    void WaitForBackgroundActions();

    void SetRunLimits(RunLimits limits);

    // The time limit of a run of `action`: `requested` when set, else the
    // action's `timeout`, else the runner's default. An action timeout that is
    // not a positive duration is an error naming the action.
    [[nodiscard]] base::Result<std::optional<std::chrono::milliseconds>>
    timeLimit(const models::Action& action,
              std::optional<std::chrono::milliseconds> requested) const;

    // Replaces the executor factory (tests stand in their own executors).
    void SetExecutorFactory(std::shared_ptr<ExecutorFactory> factory);

    // Internal steps, public for tests.
    [[nodiscard]] base::Status ensurePluginExtracted(const std::string& archivePath,
                                                     const std::string& destination,
                                                     const base::Value& configuration);
    [[nodiscard]] base::Status applyVariableSubstitution(const std::string& directory,
                                                         const base::Value& configuration);
    static void resolveActionPaths(models::Action& action, const std::string& directory);
    [[nodiscard]] ExecutionOutcome runAction(const base::Context& ctx,
                                             const base::Value& configuration,
                                             std::shared_ptr<ExecutorOutput> output,
                                             const std::string& executorType,
                                             const models::Action& action,
                                             RunControl control = {});

private:
    void executeActionAsync(const std::string& executionID,
                            const std::string& name,
                            const std::string& version,
                            const std::string& actionKey,
                            models::Action action,
                            const base::Value& configuration,
                            const std::string& executorType);

    PluginManagerImpl& catalogue;
    std::string baseDir;
    std::shared_ptr<archive::ArchiveExtractor> extractor;
    std::shared_ptr<ExecutorFactory> executorFact;
    RunLimits limits; // set before any run starts
    // Keys the background workers apart even when two execution IDs match
    // (same plugin, same nanosecond).
    std::atomic<std::uint64_t> backgroundSeq{0};
    // Declared last: its destructor waits for the workers, which use the
    // members above.
    base::WorkerGroup background;
};

} // namespace dorvane::plugin
