/*
 * Builds the API server from its configuration, runs it until a signal arrives and shuts it down.
 * InitServer checks settings, creates the storage, plugin, scenario and task components and passes
 * them to Server, whose constructor fills the router. Start checks the API key and the TLS files
 * and opens the listener; requests then go from the HTTP server through the router to a handler
 * unit. RunServer drives the whole order: init, start, wait, Stop, then StopTaskRuns. `mu` guards
 * httpServer and running.
 */
#include "api/server.hpp"

#include "archive/extract.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "http/frame.hpp"
#include "http/response.hpp"
#include "log/logger.hpp"
#include "plugin/events_callback.hpp"
#include "plugin/manager.hpp"
#include "repo/repository_list.hpp"
#include "repo/source_client.hpp"
#include "scenario/executor.hpp"
#include "scenario/manager.hpp"
#include "scenario/parser.hpp"
#include "storage/file_storage.hpp"
#include "task/manager.hpp"
#include "template/updater.hpp"
#include "ui/console.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <iostream>

namespace dorvane::api {

namespace {

// The time Stop gives the HTTP server to finish; stopping the task runs has a separate time of its
// own.
constexpr auto kShutdownGrace = std::chrono::seconds{30};
// How long shutdown waits for interrupted tasks to be saved.
constexpr auto kTaskStopGrace = std::chrono::seconds{10};
// Start refuses this text as an API key when authentication is on, so a sample setting left
// unchanged does not become a working key.
constexpr std::string_view kPlaceholderKey = "replace-this-secret-value";

std::string protocol(const config::ServerConfig& c) {
    return c.Server.TLS.Enabled ? "https" : "http";
}

// The storage directory, `storage.base_dir` expanded (as written when it
// does not expand).
std::string storageDir(const config::ServerConfig& c) {
    auto expanded = config::ExpandPath(c.Storage.BaseDir);
    return expanded ? *expanded : c.Storage.BaseDir;
}

// The repository list the template updater reads, or none without one.
std::shared_ptr<repo::RepositoryList>
repositoryList(const std::shared_ptr<templates::TemplateUpdater>& updater) {
    // Having no updater is not an error here: the null list is passed on, and the repository
    // endpoints then answer that there is no updater. With one, the list is built on the updater's
    // own path, so both refer to the same file.
    if (!updater) {
        return nullptr;
    }
    return std::make_shared<repo::RepositoryList>(updater->GetRepoConfPath());
}

// A route handler calling `handler` of the handler unit `unit`.
template <class Unit>
http::Handler bind(Unit& unit, http::Response (Unit::*handler)(http::Request&)) {
    // The closure holds `unit` by reference, so the handler unit must stay at the same address for
    // as long as the router can call it. In Server both are members.
    return [&unit, handler](http::Request& r) { return (unit.*handler)(r); };
}

// Raises the soft open file limit to the hard one: idle clients, task files,
// pipes and playbooks all take descriptors, and the usual soft limit of 1024
// is soon used up. The HTTP server fits its connection cap to what this leaves.
void raiseOpenFileLimit() {
    rlimit files{};
    // Nothing is left to do when the limit cannot be read or is already at the hard one. An
    // unlimited value needs no case of its own, as RLIM_INFINITY compares as the largest.
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) {
        return;
    }
    // Kept because rlim_cur is overwritten before the call and both log lines report the old
    // value: a soft 1024 under a hard 4096 is logged as from 1024 to 4096.
    const rlim_t before = files.rlim_cur;
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
        log::Warn(
            "Failed to raise the open file limit",
            {{"limit", static_cast<std::uint64_t>(before)}, {"error", base::ErrnoText(errno)}});
        return;
    }
    log::Debug("Raised the open file limit",
               {{"from", static_cast<std::uint64_t>(before)},
                {"to", static_cast<std::uint64_t>(files.rlim_cur)}});
}

} // namespace

// The handler units are built from the `config` member, not from the moved-from parameter, so
// `config` has to be declared before them in the class. Routes are set up last, when the units
// they point to exist.
Server::Server(config::ServerConfig cfg,
               std::shared_ptr<plugin::PluginManager> plugins,
               std::shared_ptr<scenario::ScenarioManager> scenarios,
               std::shared_ptr<task::TaskManager> tasks,
               std::shared_ptr<templates::TemplateUpdater> updater,
               std::shared_ptr<Operations> ops)
    : config(std::move(cfg)), pluginManager(plugins), taskManager(tasks),
      operations(std::move(ops)), taskHandlers(tasks, updater, storageDir(config)),
      scenarioHandlers(scenarios), templateHandlers(updater, plugins, storageDir(config)),
      repositoryHandlers(repositoryList(updater)),
      pluginHandlers(plugins, tasks, updater, storageDir(config)),
      queueHandlers(tasks, config.Server.MaxRunningTasks, config.Server.HostExclusive) {
    setupRoutes();
}

// The HTTP server goes first: its destructor waits for handlers still running,
// which call into the router and the components.
Server::~Server() {
    // Held while the server is torn down, so Port() never reads the pointer in the middle of the
    // change.
    std::unique_lock lock(mu);
    httpServer.reset();
}

// Runs a request through the same router the HTTP server uses, but without a socket, so it does
// not depend on Start.
http::Response Server::Serve(http::Request& request) {
    return router.Serve(request);
}

std::uint16_t Server::Port() const {
    std::shared_lock lock(mu);
    // Zero means that no server has been started yet; after Stop the object is still there and is
    // still asked.
    return httpServer ? httpServer->Port() : 0;
}

// Runs once, from the constructor. The options are filled in first, since SetupFrame takes them
// and returns the group that the routes below are added to. Four POST routes are wrapped in
// guarded: create task, execute task, pull template and execute plugin.
void Server::setupRoutes() {
    http::FrameOptions options;
    options.AuthEnabled = config.Server.Auth.Enabled;
    options.APIKey = config.Server.Auth.APIKey;
    options.ReleaseMode = config.Server.Mode == "release";
    // Without operations the readiness check, the metrics handler and the request observer stay
    // unset. The closures copy the shared pointer, so the operations object lives at least as long
    // as they do.
    if (operations) {
        options.Ready = [ops = operations] { return ops->FailedChecks(); };
        options.Metrics = [ops = operations](http::Request& r) { return ops->ServeMetrics(r); };
        options.MetricsPublic = config.Server.Metrics.Public;
        router.SetObserver([ops = operations](std::string_view pattern,
                                              const http::Request& request,
                                              const http::Response& response) {
            ops->CountRequest(pattern, request, response);
        });
    }
    if (config.Server.UI.Enabled) {
        // The console adds its routes through this hook, as public routes of the frame; with the
        // UI off the hook stays empty.
        options.PublicRoutes = ui::RegisterConsole;
    }
    auto api = http::SetupFrame(router, options);
    api.Handle(
        "GET", "/tasks", "handleListTasks", bind(taskHandlers, &TaskHandlers::handleListTasks));
    api.Handle("POST",
               "/tasks",
               "handleCreateTask",
               guarded(bind(taskHandlers, &TaskHandlers::handleCreateTask)));
    api.Handle(
        "GET", "/tasks/:id", "handleGetTask", bind(taskHandlers, &TaskHandlers::handleGetTask));
    api.Handle("DELETE",
               "/tasks/:id",
               "handleDeleteTask",
               bind(taskHandlers, &TaskHandlers::handleDeleteTask));
    api.Handle("DELETE",
               "/tasks",
               "handleDeleteAllTasks",
               bind(taskHandlers, &TaskHandlers::handleDeleteAllTasks));
    api.Handle("POST",
               "/tasks/:id/execute",
               "handleExecuteTask",
               guarded(bind(taskHandlers, &TaskHandlers::handleExecuteTask)));
    api.Handle("POST",
               "/tasks/:id/cancel",
               "handleCancelTask",
               bind(taskHandlers, &TaskHandlers::handleCancelTask));
    api.Handle("GET",
               "/tasks/:id/logs",
               "handleGetTaskLogs",
               bind(taskHandlers, &TaskHandlers::handleGetTaskLogs));
    api.Handle("GET",
               "/tasks/:id/display",
               "handleGetTaskDisplayInfo",
               bind(taskHandlers, &TaskHandlers::handleGetTaskDisplayInfo));
    api.Handle("GET",
               "/tasks/:id/stream",
               "handleTaskStream",
               bind(taskHandlers, &TaskHandlers::handleTaskStream));
    api.Handle("GET",
               "/tasks/:id/output",
               "handleGetTaskOutput",
               bind(taskHandlers, &TaskHandlers::handleGetTaskOutput));
    api.Handle("GET",
               "/scenarios",
               "handleListScenarios",
               bind(scenarioHandlers, &ScenarioHandlers::handleListScenarios));
    api.Handle("POST",
               "/scenarios",
               "handleCreateScenario",
               bind(scenarioHandlers, &ScenarioHandlers::handleCreateScenario));
    api.Handle("GET",
               "/scenarios/:id",
               "handleGetScenario",
               bind(scenarioHandlers, &ScenarioHandlers::handleGetScenario));
    api.Handle("PUT",
               "/scenarios/:id",
               "handleUpdateScenario",
               bind(scenarioHandlers, &ScenarioHandlers::handleUpdateScenario));
    api.Handle("DELETE",
               "/scenarios/:id",
               "handleDeleteScenario",
               bind(scenarioHandlers, &ScenarioHandlers::handleDeleteScenario));
    api.Handle("POST",
               "/scenarios/:id/validate",
               "handleValidateScenario",
               bind(scenarioHandlers, &ScenarioHandlers::handleValidateScenario));
    api.Handle("POST",
               "/template/update",
               "handleTemplateUpdate",
               bind(templateHandlers, &TemplateHandlers::handleTemplateUpdate));
    api.Handle("POST",
               "/template/pull",
               "handleTemplatePull",
               guarded(bind(templateHandlers, &TemplateHandlers::handleTemplatePull)));
    api.Handle("GET",
               "/templates/search",
               "handleSearchTemplates",
               bind(templateHandlers, &TemplateHandlers::handleSearchTemplates));
    api.Handle("GET",
               "/templates/installed",
               "handleGetInstalledTemplates",
               bind(templateHandlers, &TemplateHandlers::handleGetInstalledTemplates));
    api.Handle("GET",
               "/repos",
               "handleListRepos",
               bind(repositoryHandlers, &RepositoryHandlers::handleListRepos));
    api.Handle("POST",
               "/repos",
               "handleAddRepo",
               bind(repositoryHandlers, &RepositoryHandlers::handleAddRepo));
    api.Handle("PUT",
               "/repos/:id",
               "handleUpdateRepo",
               bind(repositoryHandlers, &RepositoryHandlers::handleUpdateRepo));
    api.Handle("DELETE",
               "/repos/:id",
               "handleDeleteRepo",
               bind(repositoryHandlers, &RepositoryHandlers::handleDeleteRepo));
    api.Handle(
        "GET", "/queue", "handleGetQueue", bind(queueHandlers, &QueueHandlers::handleGetQueue));
    api.Handle("GET",
               "/plugins",
               "handleListPlugins",
               bind(pluginHandlers, &PluginHandlers::handleListPlugins));
    api.Handle("GET",
               "/plugins/:name",
               "handleGetPlugin",
               bind(pluginHandlers, &PluginHandlers::handleGetPlugin));
    api.Handle("POST",
               "/plugins/:name/execute",
               "handleExecutePlugin",
               guarded(bind(pluginHandlers, &PluginHandlers::handleExecutePlugin)));
    api.Handle("GET",
               "/plugins/:name/actions/:action/execute",
               "handleExecutePluginAction",
               bind(pluginHandlers, &PluginHandlers::handleExecutePluginAction));
    api.Handle("GET",
               "/plugins/:name/status",
               "handleGetPluginStatus",
               bind(pluginHandlers, &PluginHandlers::handleGetPluginStatus));
}

// Wraps a handler with a disk space check made anew on each request, not once at setup, so the
// route works again as soon as the check passes. A refused request never reaches the handler.
// Without operations the handler comes back unwrapped.
http::Handler Server::guarded(http::Handler handler) const {
    if (!operations) {
        return handler;
    }
    return [ops = operations, handler = std::move(handler)](http::Request& request) {
        if (auto room = ops->CheckDiskSpace(); !room) {
            log::Warn("Refused for lack of disk space",
                      {{"path", request.Path}, {"error", room.error()}});
            return http::apiError(room.error().message());
        }
        return handler(request);
    };
}

// Tests the length first, then counts the kinds of character. Length is in bytes, while kinds are
// judged per decoded rune. For example, 31 times a followed by 1 is long enough but has only two
// kinds and is refused; with one a changed to A it has three and passes.
base::Status validateAPIKeyComplexity(std::string_view key) {
    if (key.size() < 32) {
        return base::Errorf(
            "API key must be at least 32 characters for security; current length: %d", key.size());
    }
    bool upper = false, lower = false, digit = false, special = false;
    std::string_view rest = key;
    while (!rest.empty()) {
        const auto [rune, size] = base::DecodeRune(rest);
        rest.remove_prefix(size);
        if (base::IsUpper(rune)) {
            upper = true;
        } else if (base::IsLower(rune)) {
            lower = true;
        } else if (base::IsDigit(rune)) {
            digit = true;
        } else {
            // Whatever is not upper case, lower case or a digit lands here, including spaces and
            // letters without case.
            special = true;
        }
    }
    if (int{upper} + int{lower} + int{digit} + int{special} < 3) {
        return base::Error(
            "API key must contain at least 3 of the following 4 character types: uppercase "
            "letters, lowercase letters, digits, special characters");
    }
    return {};
}

// Checks the settings, then binds, then publishes the server. Each failure returns before
// httpServer is set, so after a failed first start Port() still gives 0 and Stop still says that
// the server is not running.
base::Status Server::Start() {
    const auto& auth = config.Server.Auth;
    if (auth.Enabled) {
        // The placeholder is shorter than 32 characters and would fail the complexity check too;
        // testing it here gives the message that names the setting.
        if (auth.APIKey.empty() || auth.APIKey == kPlaceholderKey) {
            log::Error("Authentication enabled but API key is not configured");
            return base::Error(
                "authentication is enabled but API key is not configured; please set a custom "
                "'server.auth.api_key'");
        }
        if (auto strong = validateAPIKeyComplexity(auth.APIKey); !strong) {
            log::Error("API key does not meet complexity requirements",
                       {{"detail", strong.error()}});
            return strong.error();
        }
        log::Info("Authentication enabled");
    }
    const auto& tls = config.Server.TLS;
    if (tls.Enabled) {
        if (tls.CertFile.empty() || tls.KeyFile.empty()) {
            log::Error("TLS enabled but cert_file or key_file is not configured");
            return base::Error("TLS is enabled but cert_file or key_file is not configured");
        }
        // Only a missing file is refused here, with its path in the message. Other stat errors do
        // not stop the start at this point; using the certificate is left to server->Start()
        // below.
        if (auto st = base::Stat(tls.CertFile); !st && st.error().Is<base::NotFound>()) {
            log::Error("TLS certificate file not found", {{"path", tls.CertFile}});
            return base::Errorf("TLS certificate file not found: %s", tls.CertFile);
        }
        if (auto st = base::Stat(tls.KeyFile); !st && st.error().Is<base::NotFound>()) {
            log::Error("TLS key file not found", {{"path", tls.KeyFile}});
            return base::Errorf("TLS key file not found: %s", tls.KeyFile);
        }
        log::Info("TLS enabled", {{"cert_file", tls.CertFile}, {"key_file", tls.KeyFile}});
    }

    http::HttpServerOptions options;
    options.Host = config.Server.Host;
    options.Port = static_cast<std::uint16_t>(config.Server.Port);
    options.TLS = tls.Enabled;
    options.CertFile = tls.CertFile;
    options.KeyFile = tls.KeyFile;
    // Zero or less keeps the transport's defaults.
    const auto& limits = config.Server.Limits;
    if (limits.MaxConnections > 0) {
        options.MaxConnections = static_cast<std::size_t>(limits.MaxConnections);
    }
    if (limits.MaxBodySize.Bytes > 0) {
        options.MaxBodyBytes = static_cast<std::uint64_t>(limits.MaxBodySize.Bytes);
    }
    // The probes read nothing but the clock: no reason to wake a worker.
    options.Inline = [](const http::Request& r) {
        return r.Path == "/health" || r.Path == "/ready" || r.Path == "/live";
    };
    const std::string address = base::Sprintf("%s:%d", config.Server.Host, config.Server.Port);
    log::Info("Starting API server",
              {{"address", address},
               {"protocol", protocol(config)},
               {"read_timeout", "30s"},
               {"write_timeout", "30s"}});
    // Kept in a local until it is listening: on failure it is destroyed on return and the member
    // stays untouched.
    auto server = std::make_unique<http::HttpServer>(options, router.AsHandler());
    // Bind and listen before returning, so a port in use or an unreadable
    // certificate fails the command instead of being logged behind its back.
    if (auto started = server->Start(); !started) {
        log::Error("Server error", {{"error", started.error()}});
        return started.error();
    }
    // Started only once the port is bound, so a failed bind leaves no operations running.
    if (operations) {
        operations->Start();
    }
    // Taken this late so that the lock is not held while binding; Port() and Stop() do not have to
    // wait for it.
    std::unique_lock lock(mu);
    httpServer = std::move(server);
    running = true;
    return {};
}

// The lock is held for the whole shutdown, so a call to Port() may wait as long as that takes.
// After a failed shutdown `running` stays true and Stop can be tried again; after a success a
// second call gets the not running error.
base::Status Server::Stop() {
    std::unique_lock lock(mu);
    if (!running || !httpServer) {
        return base::Error("server is not running");
    }
    if (auto stopped = httpServer->Shutdown(kShutdownGrace); !stopped) {
        return base::Errorf("failed to shutdown server: %w", stopped.error());
    }
    running = false;
    return {};
}

// Meant to follow Stop, when no new request can start a run. Operations end first, then the task
// runs, then the plugins' background actions. The last two get the same grace one after the other,
// so their waits can add up to twice the 10 seconds. Each of the three may be null.
void Server::StopTaskRuns() {
    if (operations) {
        operations->Stop();
    }
    if (taskManager) {
        taskManager->StopRuns(kTaskStopGrace);
    }
    if (pluginManager) {
        pluginManager->StopBackgroundActions(kTaskStopGrace);
    }
}

namespace {

// server.cancel_grace and server.task_timeout, read.
base::Result<plugin::RunLimits> runLimits(const config::ServerSection& server) {
    plugin::RunLimits limits;
    auto grace = base::ParseDuration(server.CancelGrace);
    // Zero is allowed for the grace, unlike for the timeout. The two failures share one message,
    // and the conditional picks between a negative value and text that does not parse.
    if (!grace || grace->count() < 0) {
        return base::Errorf("invalid server.cancel_grace %q: %s",
                            server.CancelGrace,
                            grace ? std::string("must not be negative") : grace.error().message());
    }
    // Rounded up, so that a grace of 0.5 ms becomes 1 ms and not 0.
    limits.grace = std::chrono::ceil<std::chrono::milliseconds>(*grace);
    // Empty text leaves defaultTimeout at its initial value; a timeout that is set has to be above
    // zero.
    if (!server.TaskTimeout.empty()) {
        auto timeout = base::ParseDuration(server.TaskTimeout);
        if (!timeout || timeout->count() <= 0) {
            return base::Errorf("invalid server.task_timeout %q: %s",
                                server.TaskTimeout,
                                timeout ? std::string("must be a positive duration")
                                        : timeout.error().message());
        }
        limits.defaultTimeout = std::chrono::ceil<std::chrono::milliseconds>(*timeout);
    }
    return limits;
}

// The retention and disk guard settings, read.
base::Result<OpsOptions> opsOptions(const config::ServerConfig& c) {
    const auto& server = c.Server;
    OpsOptions options;
    options.StorageDir = storageDir(c);
    // Zero passes here and for max_tasks; only negative numbers are refused.
    if (server.MinFreeMB < 0) {
        return base::Errorf("invalid server.min_free_mb %d: must not be negative",
                            server.MinFreeMB);
    }
    options.MinFreeMB = server.MinFreeMB;
    if (server.Retention.MaxTasks < 0) {
        return base::Errorf("invalid server.retention.max_tasks %d: must not be negative",
                            server.Retention.MaxTasks);
    }
    options.Retention.MaxTasks = server.Retention.MaxTasks;
    // Empty text leaves MaxAge at its initial value, while "0s" is refused rather than read as no
    // limit.
    if (!server.Retention.MaxAge.empty()) {
        auto age = base::ParseDuration(server.Retention.MaxAge);
        if (!age || age->count() <= 0) {
            return base::Errorf("invalid server.retention.max_age %q: %s",
                                server.Retention.MaxAge,
                                age ? std::string("must be a positive duration")
                                    : age.error().message());
        }
        options.Retention.MaxAge = *age;
    }
    return options;
}

} // namespace

// Creates the components in the order they need each other and hands them to a Server that is not
// yet started. Settings with a range are checked before logging and storage are set up, so a bad
// value fails without touching either, and its error is returned, not logged here.
base::Result<std::unique_ptr<Server>> InitServer(const config::ServerConfig& config) {
    auto limits = runLimits(config.Server);
    if (!limits) {
        return limits.error();
    }
    auto ops = opsOptions(config);
    if (!ops) {
        return ops.error();
    }
    if (config.Server.MaxRunningTasks < 0) {
        return base::Errorf("invalid server.max_running_tasks %d: must not be negative",
                            config.Server.MaxRunningTasks);
    }
    if (auto logging = log::InitServerLoggingWithOptions(
            config.Logging.Level, "text", config.Logging.FilePath, true, true);
        !logging) {
        return base::Errorf("failed to initialize logging: %w", logging.error());
    }
    auto fileStorage = storage::NewFileStorage(config.Storage.BaseDir);
    if (!fileStorage) {
        return base::Errorf("failed to initialize storage: %w", fileStorage.error());
    }
    (*fileStorage)
        ->SetMaxLogOutput(static_cast<std::uint64_t>(config.Server.Limits.MaxLogSize.Bytes));
    // Task runs without the events callback still run; they only lack
    // per-host results.
    if (auto installed = plugin::InstallEventsCallback((*fileStorage)->Paths().RuntimeDir());
        !installed) {
        log::Warn("Failed to install the Ansible events callback", {{"error", installed.error()}});
    }
    // The pointer is moved out of fileStorage here, so the log limit and the runtime directory are
    // dealt with before this line.
    std::shared_ptr<storage::Storage> store = std::move(*fileStorage);
    // The same limits go to the templates code, the extractor and the plugin manager, so they
    // cannot differ between them.
    const archive::Limits archiveLimits{
        .EntrySize = config.Server.Limits.ArchiveEntrySize.Bytes,
        .TotalSize = config.Server.Limits.ArchiveTotalSize.Bytes,
        .Entries = config.Server.Limits.ArchiveEntries,
    };
    templates::SetPluginArchiveLimits(archiveLimits);
    auto plugins = plugin::NewPluginManagerWithExtractor(
        config.Storage.BaseDir,
        std::make_shared<archive::DefaultArchiveExtractor>(archiveLimits),
        archiveLimits);
    if (!plugins) {
        return base::Errorf("failed to initialize plugin manager: %w", plugins.error());
    }
    auto parser = std::make_shared<scenario::ScenarioParserImpl>();
    auto planner = std::make_shared<scenario::ScenarioExecutorImpl>(parser, *plugins);
    auto scenarios = std::make_shared<scenario::ScenarioManagerImpl>(parser, store);
    (*plugins)->Actions()->SetRunLimits(*limits);
    // The run limits are set on the plugin actions before the task manager exists, so none of its
    // runs can start without them.
    auto tasks = task::NewTaskManager(*plugins, planner, store);
    if (!tasks) {
        return base::Errorf("failed to initialize task manager: %w", tasks.error());
    }
    // A stopped run ends within the grace period; collecting its output and
    // saving the record takes a moment more.
    (*tasks)->SetStopWait(limits->grace + std::chrono::seconds{5});
    (*tasks)->StartAdmission(
        {.maxRunning = config.Server.MaxRunningTasks, .hostExclusive = config.Server.HostExclusive},
        std::make_shared<task::RunHosts>(*plugins, [p = *plugins](const auto& n, const auto& v) {
            // The closure holds a copy of the shared pointer, so the plugin manager stays alive
            // for as long as admission may ask for an archive path.
            return p->getPluginArchivePath(n, v);
        }));
    auto updater = std::make_shared<templates::TemplateUpdater>(
        std::make_shared<repo::OnlineSourceClient>(
            std::chrono::seconds{10},
            repo::OnlineSourceClient::Limits{
                static_cast<std::size_t>(config.Server.Limits.RepoMetadataSize.Bytes),
                static_cast<std::size_t>(config.Server.Limits.RepoDownloadSize.Bytes)}),
        std::make_shared<repo::DefaultRepoConfigProvider>(std::string(repo::kDefaultRepoConfPath)));
    // The options are moved out here, so `ops` must not be read after this line. Operations work
    // on the same store and managers as the server.
    auto operations = std::make_shared<Operations>(std::move(*ops), *tasks, *plugins, store);
    return std::make_unique<Server>(config, *plugins, scenarios, *tasks, updater, operations);
}

// Blocks until SIGINT or SIGTERM arrives. Failures to initialize or start are returned to the
// caller.
base::Status RunServer(const config::ServerConfig& config) {
    auto server = InitServer(config);
    if (!server) {
        return base::Errorf("failed to initialize server: %w", server.error());
    }
    // Called after InitServer, so that its messages go to the configured log, and before Start,
    // where the HTTP server fits its connection cap to the limit.
    raiseOpenFileLimit();
    // Block the signals before any thread starts so that every thread inherits
    // the mask and sigwait below receives them. After the first one they stay
    // blocked: a second Ctrl+C does not cut the shutdown short.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (auto started = (*server)->Start(); !started) {
        return base::Errorf("failed to start API server: %w", started.error());
    }
    const std::string address =
        base::Sprintf("%s://%s:%d", protocol(config), config.Server.Host, config.Server.Port);
    log::Info("Server started", {{"address", address}, {"protocol", protocol(config)}});
    std::cout << "Server started on " << address << std::endl;

    int received = 0;
    // This thread sleeps here while others serve requests. A signal that came during Start is
    // still pending and ends the wait at once.
    sigwait(&signals, &received);

    std::cout << "\nShutting down server..." << std::endl;
    // Requests are ended first, so that none can start a run while the runs are being stopped. A
    // failure is only printed, and the runs are stopped all the same.
    if (auto stopped = (*server)->Stop(); !stopped) {
        std::cout << "Error shutting down server: " << stopped.error().message() << std::endl;
    }
    // A playbook started by a task runs in a process group of its own and
    // would go on deploying, unwatched and unrecorded, after the server ends.
    (*server)->StopTaskRuns();
    std::cout << "Server stopped" << std::endl;
    return {};
}

} // namespace dorvane::api
