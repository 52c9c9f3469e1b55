/*
 * Turns an action and its configuration into one ansible-playbook command, runs it to its end and
 * reports to the sink. CreateExecutor makes an executor, SetExecutorLog and SetRunControl give it
 * a sink and limits, and ExecuteWithContext copies both before it starts the process, so a setter
 * called later affects the next run only. During the run, each piece of output is stored and then
 * new events are read and tallied; after it, the sink gets the record and the caller the outcome.
 * The spawn failure counter is shared by all executors.
 */
#include "plugin/ansible_executor.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "log/logger.hpp"
#include "plugin/ansible_events.hpp"
#include "plugin/events_callback.hpp"
#include "storage/task_logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

namespace dorvane::plugin {

namespace {

// Relaxed order is enough for this counter: it publishes no other data, and the increment itself
// is atomic.
std::atomic<std::uint64_t> spawnFailures{0};

constexpr std::string_view kAnsibleProgram = "ansible-playbook";

constexpr mode_t kOutputFileMode = 0600;
// A run outside any task has nobody to record its output: only this much of
// it (head and tail) is kept, for the server log's line about a failure.
constexpr std::uint64_t kUnrecordedOutputCap = 16 * 1024;

std::int64_t unixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A Stat that fails for another reason, such as a directory that may not be searched, also reads
// as absent; the callers use the answer for debug lines only.
bool exists(const std::string& path) {
    return static_cast<bool>(base::Stat(path));
}

// The first number JSON cannot hold, in key order, as encoding/json names it.
std::optional<std::string> firstUnencodable(const base::Value& value) {
    // Only floats can fail here. Containers are walked depth first, so {"a": [1, NaN], "b": +Inf}
    // names NaN.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isnan(d)) {
            return "NaN";
        }
        if (std::isinf(d)) {
            return d > 0 ? "+Inf" : "-Inf";
        }
        return std::nullopt;
    }
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (auto bad = firstUnencodable(item)) {
                return bad;
            }
        }
    }
    return std::nullopt;
}

base::Result<std::string> encodeConfig(const base::Value& configuration) {
    base::json::Writer writer(base::json::Style::Compact);
    writer.Value(configuration);
    // The writer is asked only whether it succeeded, so the tree is walked again to name the
    // value; NaN is the fallback when the walk finds none.
    if (!writer.ok()) {
        return base::Error(base::Sprintf("json: unsupported value: %s",
                                         firstUnencodable(configuration).value_or("NaN")));
    }
    return writer.take();
}

// Keys whose values the debug log must not show in clear.
bool isSecretKey(std::string_view key) {
    static constexpr std::string_view kMarkers[] = {
        "password", "passwd", "secret", "token", "credential", "apikey", "api_key", "private_key"};
    // The key is lowered for ASCII letters alone, whatever the locale, and a marker may stand
    // anywhere in it: DB_Password matches "password", and so does password_file.
    std::string lower(key);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (auto marker : kMarkers) {
        if (lower.find(marker) != std::string::npos) {
            return true;
        }
    }
    return false;
}

base::Value redactSecrets(const base::Value& value) {
    if (value.is_object()) {
        base::Value out = base::Value::object();
        for (const auto& [key, item] : value.items()) {
            // A matching key masks its whole value, nested maps and lists included; under other
            // keys the walk goes on. Values are judged by their keys alone.
            out[key] = isSecretKey(key) ? base::Value("******") : redactSecrets(item);
        }
        return out;
    }
    if (value.is_array()) {
        base::Value out = base::Value::array();
        for (const auto& item : value) {
            out.push_back(redactSecrets(item));
        }
        return out;
    }
    return value;
}

// Joined without quoting, so an argument with spaces cannot be told from two: good for a log line,
// not for a shell.
std::string joinCommand(const std::string& program, const std::vector<std::string>& args) {
    std::string out = program;
    for (const auto& arg : args) {
        out += ' ';
        out += arg;
    }
    return out;
}

} // namespace

AnsibleExecutorImpl::AnsibleExecutorImpl(std::string path) : ansiblePath(std::move(path)) {}

std::shared_ptr<AnsibleExecutorImpl> NewAnsibleExecutor() {
    auto found = base::LookPath(kAnsibleProgram);
    if (!found) {
        log::Warn("ansible-playbook not found in PATH");
        return std::make_shared<AnsibleExecutorImpl>(std::string(kAnsibleProgram));
    }
    log::Debug("Found ansible-playbook", {{"path", *found}});
    return std::make_shared<AnsibleExecutorImpl>(*found);
}

base::Result<std::shared_ptr<CancelableStepExecutor>>
DefaultExecutorFactory::CreateExecutor(const std::string& executorType) {
    if (executorType == "ansible") {
        return std::shared_ptr<CancelableStepExecutor>(NewAnsibleExecutor());
    }
    return base::Errorf("unsupported executor type: %s", executorType);
}

void AnsibleExecutorImpl::SetExecutorLog(std::shared_ptr<ExecutorOutput> output) {
    std::unique_lock lock(mu);
    executorLog = std::move(output);
}

void AnsibleExecutorImpl::SetRunControl(RunControl control) {
    std::unique_lock lock(mu);
    runControl = std::move(control);
}

ExecutionOutcome AnsibleExecutorImpl::ExecuteWithContext(const base::Context& ctx,
                                                         const models::Action& action,
                                                         const base::Value& configuration) {
    const std::string execID = base::Sprintf("playbook-%d-%s", unixNanos(), action.Name);

    if (action.Playbook.empty()) {
        log::Error("Playbook must be specified", {{"action_name", action.Name}});
        return {"", std::unexpected(base::Error("playbook must be specified"))};
    }

    // The joined paths only serve the debug lines; the command gets the
    // action's paths exactly as they are.
    const std::string workDir = action.WorkingDir.empty() ? "." : action.WorkingDir;
    // An absolute playbook path is joined too: /opt and /srv/site.yml give /opt/srv/site.yml, a
    // case that the check of the bare path below can catch.
    const std::string fullPlaybookPath = base::CleanPath(workDir + "/" + action.Playbook);
    const std::string fullInventoryPath =
        action.Inventory.empty() ? "" : base::CleanPath(workDir + "/" + action.Inventory);
    const bool playbookExists = exists(fullPlaybookPath);
    log::Debug(
        "Ansible executor configuration",
        {{"playbook", action.Playbook}, {"inventory", action.Inventory}, {"workingDir", workDir}});
    log::Debug("Ansible paths",
               {{"full_playbook_path", fullPlaybookPath},
                {"playbook_exists", playbookExists},
                {"full_inventory_path", fullInventoryPath},
                {"inventory_exists", !fullInventoryPath.empty() && exists(fullInventoryPath)}});
    std::string playbookForLog = fullPlaybookPath;
    // A relative path is checked here against the server's current directory, not `workDir`.
    if (!playbookExists && exists(action.Playbook)) {
        log::Debug("Using relative playbook path", {{"path", action.Playbook}});
        playbookForLog = action.Playbook;
    }

    // Built from the playbook outwards: each `-i` pair goes in at the front, so the later one ends
    // up first. With inventory hosts.ini, targets "web1" and playbook site.yml the list is -i
    // web1, -i hosts.ini site.yml.
    std::vector<std::string> args{action.Playbook};
    if (!action.Inventory.empty()) {
        args.insert(args.begin(), {"-i", action.Inventory});
    }
    if (configuration.is_object()) {
        if (auto it = configuration.find("targets");
            it != configuration.end() && it->is_string() && !it->get<std::string>().empty()) {
            // The entry stays in the configuration too, so the playbook also gets it as an extra
            // variable, without the added comma.
            std::string targets = it->get<std::string>();
            // A trailing comma makes ansible read the text as a host list
            // rather than as the path of an inventory file.
            if (!targets.ends_with(',')) {
                targets += ',';
            }
            args.insert(args.begin(), {"-i", targets});
        }
    }
    const bool hasConfig = configuration.is_object() && !configuration.empty();
    if (hasConfig) {
        auto extraVars = encodeConfig(configuration);
        if (!extraVars) {
            log::Error("Failed to marshal config to JSON", {{"error", extraVars.error()}});
            return {
                "",
                std::unexpected(base::Errorf("failed to marshal config: %w", extraVars.error()))};
        }
        // Must stay the last pair: the debug line below masks the configuration by replacing the
        // last argument.
        args.insert(args.end(), {"-e", *extraVars});
    }
    if (ansiblePath.empty()) {
        log::Error("ansiblePath is empty");
        return {"", std::unexpected(base::Error("ansible-playbook path not configured"))};
    }

    // The command line as logged shows the configuration with values of
    // secret-looking keys masked: debug logs end up in files and tickets.
    // Built only when debug lines are written at all.
    if (log::GetGlobalLogger()->GetLevel() == "DEBUG") {
        std::vector<std::string> shown = args;
        if (hasConfig) {
            shown.back() = base::json::Encode(redactSecrets(configuration));
        }
        log::Debug("Ansible execution details",
                   {{"ansible_path", ansiblePath},
                    {"command", joinCommand(ansiblePath, shown)},
                    {"working_dir", workDir},
                    {"playbook", playbookForLog},
                    {"inventory", fullInventoryPath}});
    }

    std::vector<std::string> env = base::Environ();
    // Appended last, so it wins over a value the server's environment holds.
    env.emplace_back("ANSIBLE_DISPLAY_SKIPPED_HOSTS=False");

    // Copied under the lock and used after it, so a long run does not block the setters.
    RunControl control;
    {
        std::shared_lock lock(mu);
        control = runControl;
    }
    std::shared_ptr<ExecutorOutput> sink;
    {
        std::shared_lock lock(mu);
        sink = executorLog;
    }
    // The run's events: the file is emptied first (a step run again starts
    // afresh), then the callback plugin appends to it, and the reader follows
    // it as output arrives and once more at the end.
    const std::filesystem::path eventsPath = sink ? sink->EventsFile() : std::filesystem::path();
    std::optional<EventsReader> events;
    HostTally tally;
    if (!eventsPath.empty()) {
        // Opened only to create or empty the file; the descriptor closes at the end of this block,
        // and the reader opens its own.
        const base::UniqueFd emptied(
            ::open(eventsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kOutputFileMode));
        const auto callbackDir = EventsCallbackDir();
        if (emptied.get() < 0) {
            log::Warn("Failed to create the events file, running without events",
                      {{"exec_id", execID},
                       {"path", eventsPath.string()},
                       {"error", base::ErrnoText(errno)}});
        } else if (!callbackDir.empty()) {
            // Has to come before `env` is moved from in the next statement.
            const auto workspace = ReadWorkspaceCallbacks(env, workDir);
            env = WithEventsCallback(std::move(env), callbackDir, eventsPath, workspace);
            // Set only when the callback is enabled; otherwise readEvents returns at once and the
            // sink hears of no hosts.
            events.emplace(eventsPath);
        }
    }
    auto readEvents = [&] {
        if (!events) {
            return;
        }
        bool changed = false;
        // Apply has to stand on the left of ||: with `changed` first, it would be skipped for the
        // events after the first change, and they would be lost.
        events->ReadNew([&](const base::Value& event) { changed = tally.Apply(event) || changed; });
        if (changed) {
            // Sends the full counts, not differences, and at most once per read however many
            // events came in.
            sink->HostResults(tally.Hosts());
        }
    };
    // The output goes to the sink's file as it is read; without one, into a
    // capped buffer (the sink's Record, or the server log for a run nobody
    // records).
    std::filesystem::path outputPath = sink ? sink->OutputFile() : std::filesystem::path();
    base::UniqueFd outputFd;
    if (!outputPath.empty()) {
        outputFd.reset(
            ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kOutputFileMode));
        if (outputFd.get() < 0) {
            log::Warn("Failed to open output file, keeping output in memory",
                      {{"exec_id", execID},
                       {"path", outputPath.string()},
                       {"error", base::ErrnoText(errno)}});
            // An empty path is what later selects Record with the buffered text over
            // RecordOutputFile.
            outputPath.clear();
        }
    }
    storage::CappedOutput memory(sink ? kMemoryOutputCap : kUnrecordedOutputCap);
    // Counts every byte received, including those the buffer's cap or a failed write drops.
    std::uint64_t outputLength = 0;
    bool fileFailed = false;

    // `args` and `env` are moved from here, and the output callback refers to locals of this
    // function, so it may run only until the function returns.
    const base::Command cmd{.program = ansiblePath,
                            .args = std::move(args),
                            .dir = workDir,
                            .env = std::move(env),
                            .onOutput =
                                [&](std::string_view piece) {
                                    outputLength += piece.size();
                                    if (outputFd.get() < 0) {
                                        memory.Append(piece);
                                    } else if (!fileFailed) {
                                        // After one failed write, later pieces are dropped rather
                                        // than written or sent to `memory`: a resumed file would
                                        // have a gap in the middle. The path stays set, so the
                                        // sink still gets the file.
                                        if (auto ok = base::WriteAll(outputFd.get(), piece); !ok) {
                                            // The entry keeps what reached the file.
                                            fileFailed = true;
                                            log::Error("Failed to write playbook output",
                                                       {{"exec_id", execID},
                                                        {"path", outputPath.string()},
                                                        {"error", ok.error()}});
                                        }
                                    }
                                    // The stdout callback prints a line for
                                    // each result the events record, so new
                                    // output is when new events are likely.
                                    readEvents();
                                },
                            .stop = control.stop,
                            .grace = control.grace,
                            .timeout = control.timeout,
                            .onStart = control.onStart};
    base::ProcessResult result = base::RunCommand(ctx, cmd);
    // A program that started and then failed is not counted; its exit status reports it.
    if (!result.started && !ctx.Cancelled() && !control.stop.Cancelled()) {
        spawnFailures.fetch_add(1, std::memory_order_relaxed);
    }
    outputFd.reset();
    // Picks up events written after the last piece of output, or in a run that printed nothing;
    // the final stats may be among them.
    readEvents();
    const std::string errorText = result.status ? "" : result.status.error().message();

    log::Debug("Ansible execution completed",
               {{"exec_id", execID}, {"output_length", outputLength}, {"error", errorText}});

    // Success and failure are both recorded; `error` is present only after a failure.
    if (sink) {
        base::Value fields = {{"exec_id", execID}};
        if (!result.status) {
            fields["error"] = errorText;
        }
        if (!outputPath.empty()) {
            sink->RecordOutputFile(std::string(kAnsibleProgram), fields, outputPath);
        } else {
            fields["output"] = memory.Text();
            sink->Record(std::string(kAnsibleProgram), fields);
        }
    }

    if (!result.status) {
        if (sink) {
            log::Error(
                "Ansible execution failed",
                {{"exec_id", execID}, {"error", errorText}, {"output_length", outputLength}});
        } else {
            // Without a sink this line is the only place where the output survives.
            log::Error("Ansible execution failed",
                       {{"exec_id", execID},
                        {"error", errorText},
                        {"output_length", outputLength},
                        {"output", memory.Text()}});
        }
        // Once the process was attempted, the ID is returned even with an error, so the caller can
        // match it to the log and the record.
        return {
            execID,
            std::unexpected(base::Errorf("ansible execution failed: %w", result.status.error()))};
    }
    return {execID, {}};
}

std::uint64_t PlaybookSpawnFailures() {
    return spawnFailures.load(std::memory_order_relaxed);
}

} // namespace dorvane::plugin
