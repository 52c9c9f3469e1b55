/*
 * Runs one plugin action: finds its definition, unpacks the plugin archive into a directory,
 * resolves the action's time limit and paths, and hands it to a new executor. RunAction prepares
 * the configuration and continues in RunResolved, which reports errors to its caller;
 * ExecuteAction checks the request, then leaves the rest to executeActionAsync on a worker, which
 * can only log. Both routes share ensurePluginExtracted, timeLimit, resolveActionPaths and
 * runAction, in that order, because paths are resolved against the unpacked directory. The limits
 * and the executor factory are read without a lock, so they have to be set before runs begin.
 */
#include "plugin/action_runner.hpp"

#include "archive/reader.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "log/logger.hpp"
#include "plugin/builtin_deploy_config.hpp"
#include "plugin/definition.hpp"
#include "plugin/injector.hpp"
#include "plugin/manager.hpp"
#include "plugin/substitution.hpp"
#include "storage/layout.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

namespace dorvane::plugin {

namespace {

constexpr mode_t kWorkspaceMode = 0755;

// Removes a temporary directory with everything in it when the run ends.
class TempDirGuard {
public:
    // Takes over a directory that already exists; everything put below it later is removed as
    // well.
    explicit TempDirGuard(std::string dir) : path(std::move(dir)) {}
    ~TempDirGuard() {
        // A destructor has no way to return the error, so a failed removal is logged and the run's
        // own result stays as it was.
        if (auto removed = base::RemoveAll(path); !removed) {
            log::Warn("Failed to remove temporary directory",
                      {{"path", path}, {"error", removed.error()}});
        }
    }
    // A copy would remove the same path a second time when it is destroyed.
    TempDirGuard(const TempDirGuard&) = delete;
    TempDirGuard& operator=(const TempDirGuard&) = delete;

private:
    std::string path;
};

// Creates a new directory with a unique name and returns its path. The caller owns it and has to
// remove it, which both callers do through TempDirGuard.
base::Result<std::string> makeTempDir(std::string_view prefix) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        base = "/tmp";
    }
    // With the prefix "dorvane-async-" and the fallback base this gives
    // "/tmp/dorvane-async-XXXXXX". mkdtemp overwrites the six X characters in place, so after the
    // call the same string holds the real path.
    std::string pattern = (base / prefix).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return base::PathError("mkdtemp", pattern, errno);
    }
    return pattern;
}

// The working directory is named after the plugin; a name or version taken
// from an archive must not lead it out of its parent.
base::Status checkDirectoryName(std::string_view what, std::string_view name) {
    // The explicit length 2 keeps the NUL in the search set; built from the bare literal, the view
    // would end before it. Only a name that is exactly ".." is refused, so "a..b" passes, while
    // "a/b" fails because of its slash.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return base::Errorf("invalid %s %q for a directory name", what, name);
    }
    return {};
}

// Anything that is not an object, such as null or a list, counts as empty too, since it has no
// keys to substitute.
bool isEmptyConfig(const base::Value& configuration) {
    return !configuration.is_object() || configuration.empty();
}

std::int64_t unixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Unlike the path operator "/", this appends an absolute name instead of letting it replace the
// directory. Callers therefore test for a leading slash first.
std::string joinClean(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    joined += '/';
    joined += name;
    return base::CleanPath(joined);
}

} // namespace

// A default executor factory is installed here, so runs work without a call to SetExecutorFactory.
ActionRunner::ActionRunner(PluginManagerImpl& plugins,
                           std::string workspaceBase,
                           std::shared_ptr<archive::ArchiveExtractor> archiveExtractor)
    : catalogue(plugins), baseDir(std::move(workspaceBase)), extractor(std::move(archiveExtractor)),
      executorFact(std::make_shared<DefaultExecutorFactory>()) {}

void ActionRunner::SetRunLimits(RunLimits runLimits) {
    limits = runLimits;
}

base::Result<std::optional<std::chrono::milliseconds>>
ActionRunner::timeLimit(const models::Action& action,
                        std::optional<std::chrono::milliseconds> requested) const {
    // A requested limit is returned without looking at the action's own timeout, so a malformed
    // timeout text goes unreported in that case.
    if (requested) {
        return requested;
    }
    if (!action.Timeout.empty()) {
        auto parsed = base::ParseDuration(action.Timeout);
        if (!parsed) {
            return base::Errorf("invalid timeout of action %s: %w", action.Name, parsed.error());
        }
        // Text that parses can still be zero or negative, for example "0s"; that is an error here
        // and does not mean "no limit".
        if (parsed->count() <= 0) {
            return base::Errorf("invalid timeout of action %s: %q is not a positive duration",
                                action.Name,
                                action.Timeout);
        }
        // Rounds up so that a short positive limit never turns into zero: 500 microseconds become
        // 1 ms, where truncation would give 0 ms.
        return std::optional{std::chrono::ceil<std::chrono::milliseconds>(*parsed)};
    }
    // May be empty, in which case the run control carries no time limit.
    return limits.defaultTimeout;
}

// The factory must not be null, because runAction calls it without a check.
void ActionRunner::SetExecutorFactory(std::shared_ptr<ExecutorFactory> factory) {
    executorFact = std::move(factory);
}

base::Status ActionRunner::RunAction(const base::Context& ctx, ActionRequest& request) {
    auto found = catalogue.GetPlugin(request.Name, request.PluginVersion);
    if (!found) {
        return base::Errorf(
            "plugin %s-%s not found: %w", request.Name, request.PluginVersion, found.error());
    }
    const auto& definition = **found;

    // Works on the caller's own request, which is why it is passed by non-const reference. It has
    // to come before the injection so that the built-in key is part of what gets merged.
    if (auto applied = ApplyBuiltinDeployConfig(request.Config); !applied) {
        return base::Errorf("builtin deploy config: %w", applied.error());
    }
    // The merged configuration goes into a copy, so the caller's request keeps its values from
    // before the injection. A plugin without settings runs with the configuration unchanged.
    ActionRequest injected = request;
    if (definition.Settings) {
        auto merged = defaultInjector{}.Inject(*definition.Settings, request.Config);
        if (!merged) {
            return base::Errorf("config injection failed: %w", merged.error());
        }
        injected.Config = std::move(*merged);
    }
    return RunResolved(ctx, definition, injected);
}

base::Status ActionRunner::RunResolved(const base::Context& ctx,
                                       const models::PluginDefinition& definition,
                                       const ActionRequest& request,
                                       RunControl control) {
    const base::Value& merged = request.Config;
    // Looked up before the file system is touched, so an unknown action leaves no directory
    // behind.
    auto actionIt = definition.Run.Actions.find(request.Action);
    if (actionIt == definition.Run.Actions.end()) {
        return base::Errorf(
            "action %s not found in plugin %s", request.Action, definition.BaseInfo.Name);
    }

    std::string archivePath = catalogue.getPluginArchivePath(request.Name, request.PluginVersion);
    std::string dirName = PluginKey(request.Name, request.PluginVersion);
    DORVANE_TRY(checkDirectoryName("plugin directory", dirName));

    std::string workDir;
    // Filled only for a run without a task. It lives until the function returns, so the temporary
    // directory outlasts the executor and is removed on each return path, while a task's directory
    // stays in place.
    std::optional<TempDirGuard> tempDir;
    if (!request.TaskID.empty()) {
        DORVANE_TRY(checkDirectoryName("task ID", request.TaskID));
        workDir = storage::Layout(baseDir).TaskPluginDir(request.TaskID, dirName).string();
    } else {
        auto made = makeTempDir("dorvane-task-plugins-");
        if (!made) {
            return base::Errorf("failed to create temp directory: %w", made.error());
        }
        // Guarded as soon as it exists, so the cancellation check and the extraction below can
        // return early without leaving it behind. The plugin goes one level deeper, and the guard
        // removes the parent.
        tempDir.emplace(*made);
        workDir = (std::filesystem::path(*made) / dirName).string();
    }

    // Last look at the context before files are removed and unpacked; after this point it is the
    // executor that receives it.
    if (ctx.Cancelled()) {
        return ctx.Err();
    }

    if (!request.TaskID.empty()) {
        // A task that runs again, or a scenario naming this plugin version
        // twice, finds the earlier extraction here; the move step of the
        // extraction refuses to merge directories, so start from scratch.
        if (auto cleared = base::RemoveAll(workDir); !cleared) {
            return base::Errorf(
                "failed to extract plugin to task workspace: %w",
                base::Errorf("failed to remove earlier extraction: %w", cleared.error()));
        }
    }
    if (auto extracted = ensurePluginExtracted(archivePath, workDir, merged); !extracted) {
        return base::Errorf("failed to extract plugin to task workspace: %w", extracted.error());
    }

    // A copy, because resolveActionPaths rewrites the paths for this workspace and the definition
    // is const.
    models::Action action = actionIt->second;
    control.grace = limits.grace;
    // On the way in, control.timeout is the caller's requested limit; below it is replaced by the
    // one that applies.
    auto limit = timeLimit(action, control.timeout);
    if (!limit) {
        return limit.error();
    }
    control.timeout = *limit;
    resolveActionPaths(action, workDir);
    auto ran = runAction(
        ctx, merged, request.ExecutorLog, definition.Run.ExecutorType, action, std::move(control));
    // Only the status of the outcome is passed on; its text is dropped here.
    if (!ran.status) {
        return base::Errorf("action %s failed: %w", action.Name, ran.status.error());
    }
    return {};
}

base::Status ActionRunner::ensurePluginExtracted(const std::string& archivePath,
                                                 const std::string& destination,
                                                 const base::Value& configuration) {
    log::Debug("Extracting plugin to task workspace",
               {{"archive_path", archivePath}, {"dest_dir", destination}});
    auto parent = std::filesystem::path(destination).parent_path();
    if (auto made = base::MakeDirs(parent, kWorkspaceMode); !made) {
        return base::Errorf("failed to create parent directory: %w", made.error());
    }
    if (auto made = base::MakeDirs(destination, kWorkspaceMode); !made) {
        return base::Errorf("failed to create destination directory: %w", made.error());
    }
    auto reader = archive::FileReader::Open(archivePath);
    if (!reader) {
        return base::Errorf("failed to open archive: %w", reader.error());
    }
    if (auto extracted = extractor->ExtractTarGzStripFirstDir(*reader, destination); !extracted) {
        return base::Errorf("failed to extract archive: %w", extracted.error());
    }
    // Without configuration values the unpacked files stay exactly as the archive has them.
    if (!isEmptyConfig(configuration)) {
        // A failed substitution is logged but does not fail the extraction, so the action still
        // runs and callers cannot tell from the result.
        if (auto substituted = applyVariableSubstitution(destination, configuration);
            !substituted) {
            log::Warn("Failed to apply variable substitution",
                      {{"dest_dir", destination}, {"error", substituted.error()}});
        }
    }
    return {};
}

base::Status ActionRunner::applyVariableSubstitution(const std::string& directory,
                                                     const base::Value& configuration) {
    return SubstituteWorkspace(directory, configuration);
}

// Rewrites the action's paths in place, working directory first, because the other two are joined
// to it. For the directory "/w/p-1.0", an empty WorkingDir and the playbook "site.yml" give
// "/w/p-1.0/site.yml". With WorkingDir "play" and a server started in "/srv", the playbook becomes
// "/srv/play/site.yml".
void ActionRunner::resolveActionPaths(models::Action& action, const std::string& directory) {
    if (action.WorkingDir.empty() || action.WorkingDir == ".") {
        // If this directory is itself relative, the next step makes it absolute as well.
        action.WorkingDir = directory;
    }
    // Relative working directories are taken against the server's own
    // current directory, not the plugin directory: plugins that name one
    // expect it to be a path on the server host.
    if (!action.WorkingDir.starts_with('/')) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        // When the current directory cannot be read, the working directory stays relative, and so
        // do the paths joined to it.
        if (!ec) {
            action.WorkingDir = joinClean(cwd.string(), action.WorkingDir);
        }
    }
    // An empty playbook means none is set and must stay empty; joining it would yield the working
    // directory instead. The same holds for the inventory.
    if (!action.Playbook.empty() && !action.Playbook.starts_with('/')) {
        action.Playbook = joinClean(action.WorkingDir, action.Playbook);
    }
    if (!action.Inventory.empty() && !action.Inventory.starts_with('/')) {
        action.Inventory = joinClean(action.WorkingDir, action.Inventory);
    }
}

ExecutionOutcome ActionRunner::runAction(const base::Context& ctx,
                                         const base::Value& configuration,
                                         std::shared_ptr<ExecutorOutput> output,
                                         const std::string& executorType,
                                         const models::Action& action,
                                         RunControl control) {
    // Each run gets an executor of its own, so the control and log set on it below are not shared
    // with another run.
    auto executor = executorFact->CreateExecutor(executorType);
    if (!executor) {
        return {"", base::Errorf("failed to create executor: %w", executor.error())};
    }
    (*executor)->SetRunControl(std::move(control));
    // Background actions pass null here and keep whatever output handling the executor starts
    // with.
    if (output) {
        (*executor)->SetExecutorLog(std::move(output));
    }
    return (*executor)->ExecuteWithContext(ctx, action, configuration);
}

base::Result<std::string> ActionRunner::ExecuteAction(const std::string& name,
                                                      const std::string& version,
                                                      const std::string& actionKey,
                                                      const base::Value& configuration) {
    // The plugin and the action key are checked on the calling thread, so these mistakes reach the
    // caller as errors and not just the log.
    auto found = catalogue.GetPlugin(name, version);
    if (!found) {
        log::Error("Failed to load plugin for action execution",
                   {{"plugin_name", name},
                    {"plugin_version", version},
                    {"action", actionKey},
                    {"error", found.error()}});
        return base::Errorf("failed to load plugin: %w", found.error());
    }
    const auto& definition = **found;
    auto actionIt = definition.Run.Actions.find(actionKey);
    if (actionIt == definition.Run.Actions.end()) {
        log::Error("Action not found in plugin",
                   {{"plugin_name", name}, {"plugin_version", version}, {"action", actionKey}});
        return base::Errorf(
            "action %s not found in plugin %s", actionKey, definition.BaseInfo.Name);
    }

    // For plugin "web" at version "1.0" the ID looks like "web-1.0-" followed by the nanoseconds
    // since the epoch. The worker's log entries carry it as execution_id, which ties an outcome to
    // this call.
    std::string executionID = base::Sprintf("%s-%s-%d", name, version, unixNanos());
    // The worker keeps the catalogue, and so this runner, alive when it is
    // shared; otherwise the catalogue's destructor waits for it.
    auto worker = [keep = catalogue.weak_from_this().lock(),
                   runner = this,
                   executionID,
                   name,
                   version,
                   actionKey,
                   action = actionIt->second,
                   configuration,
                   executorType = definition.Run.ExecutorType]() mutable {
        // The closure holds copies of the arguments, since the caller's may be gone by the time it
        // runs. It is mutable so that its copy of the action can be moved out.
        runner->executeActionAsync(
            executionID, name, version, actionKey, std::move(action), configuration, executorType);
    };
    // Starting a thread throws std::system_error when the system has no resources for one; that
    // becomes an ordinary error result here.
    try {
        // Unique key: Start never refuses it.
        std::ignore = background.Start(base::Sprintf("%s#%d", executionID, ++backgroundSeq),
                                       std::move(worker));
    } catch (const std::system_error& e) {
        auto err = base::Errorf("failed to start action worker: %s", std::string_view(e.what()));
        log::Error("Failed to start action worker",
                   {{"execution_id", executionID}, {"error", err}});
        return err;
    }
    return executionID;
}

// Worker side of ExecuteAction. There is no caller left to tell, so each failure is logged with
// the execution ID and ends the run.
void ActionRunner::executeActionAsync(const std::string& executionID,
                                      const std::string& name,
                                      const std::string& version,
                                      const std::string& actionKey,
                                      models::Action action,
                                      const base::Value& configuration,
                                      const std::string& executorType) {
    const std::string& plugin = name;
    // A crash of the run must not take the server down: it is logged and the
    // worker ends.
    try {
        log::Debug("Executing action asynchronously",
                   {{"plugin", name}, {"plugin_version", version}, {"action", actionKey}});
        std::string archivePath = catalogue.getPluginArchivePath(name, version);
        std::string dirName = PluginKey(name, version);
        if (auto valid = checkDirectoryName("plugin directory", dirName); !valid) {
            log::Error(
                "Failed to extract plugin for async execution",
                {{"execution_id", executionID}, {"plugin", plugin}, {"error", valid.error()}});
            return;
        }
        auto made = makeTempDir("dorvane-async-");
        if (!made) {
            log::Error("Failed to create temp directory",
                       {{"execution_id", executionID}, {"error", made.error()}});
            return;
        }
        // Declared inside the try block, so after an exception the directory is already removed
        // when a handler below logs it.
        TempDirGuard tempDir(*made);
        std::string workDir = (std::filesystem::path(*made) / dirName).string();
        if (auto extracted = ensurePluginExtracted(archivePath, workDir, configuration);
            !extracted) {
            log::Error(
                "Failed to extract plugin for async execution",
                {{"execution_id", executionID}, {"plugin", plugin}, {"error", extracted.error()}});
            return;
        }
        RunControl control;
        control.grace = limits.grace;
        // ExecuteAction takes no limit from its caller, which leaves the action's timeout or the
        // runner's default.
        auto limit = timeLimit(action, std::nullopt);
        if (!limit) {
            log::Error(
                "Action execution failed",
                {{"execution_id", executionID}, {"plugin", plugin}, {"error", limit.error()}});
            return;
        }
        control.timeout = *limit;
        resolveActionPaths(action, workDir);
        // The context comes from the worker group and not from the caller of ExecuteAction, which
        // has usually returned by now. No executor log is attached.
        auto ran = runAction(
            background.Runs(), configuration, nullptr, executorType, action, std::move(control));
        if (!ran.status) {
            log::Error("Action execution failed",
                       {{"execution_id", executionID},
                        {"plugin", plugin},
                        {"action", actionKey},
                        {"error", ran.status.error()}});
            return;
        }
        log::Debug("Action completed",
                   {{"execution_id", executionID}, {"plugin", plugin}, {"action", actionKey}});
    } catch (const std::exception& e) {
        log::Error("Recovered from panic in executeActionAsync",
                   {{"panic", std::string_view(e.what())},
                    {"execution_id", executionID},
                    {"plugin", plugin},
                    {"action", actionKey}});
    } catch (...) {
        // Catches what does not derive from std::exception; an exception that escapes a thread's
        // function terminates the whole process.
        log::Error("Recovered from panic in executeActionAsync",
                   {{"panic", std::string_view("unknown exception")},
                    {"execution_id", executionID},
                    {"plugin", plugin},
                    {"action", actionKey}});
    }
}

// Reaches only runs started by ExecuteAction, as they use the group's context. Task steps follow
// the context given to RunResolved and have to be cancelled through it.
void ActionRunner::StopBackgroundActions(std::chrono::milliseconds grace) {
    background.Stop(grace);
}

void ActionRunner::WaitForBackgroundActions() {
    background.Wait();
}

} // namespace dorvane::plugin
