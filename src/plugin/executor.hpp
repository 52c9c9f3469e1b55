#pragma once

// The seam between the action runner and the programs that carry out a
// plugin action: an executor runs one action, reports its combined output to
// an output sink, and is made by a factory from the plugin's executor type.

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/value.hpp"
#include "models/plugin.hpp"
#include "models/task.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dorvane::plugin {

// Receives what an executor has to report, once per run. `fields` is an
// object ("exec_id", "output" and, for a failed run, "error").
//
// A sink that names an OutputFile gets the run's output written there as it
// is read, and the report through RecordOutputFile, whose `fields` lack
// "output". Any other sink gets the output in memory through Record, capped
// at kMemoryOutputCap (head and tail kept, as task_logs.hpp describes).
class ExecutorOutput {
public:
    virtual ~ExecutorOutput() = default;
    virtual void Record(const std::string& message, const base::Value& fields) = 0;
    // Where the next run's combined output goes while it runs (created or
    // truncated by the executor); empty: nowhere, Record gets it.
    virtual std::filesystem::path OutputFile() { return {}; }
    // The report of a run whose output is in `outputFile`.
    virtual void RecordOutputFile(const std::string& message,
                                  const base::Value& fields,
                                  const std::filesystem::path& /*outputFile*/) {
        Record(message, fields);
    }
    // Where the next run's events go (created or truncated by the executor,
    // appended to by the run); empty: the run writes none.
    virtual std::filesystem::path EventsFile() { return {}; }
    // The run's per-host counts, each time its events change them (while it
    // runs and once more after it has ended, before the report).
    virtual void HostResults(const std::map<std::string, models::HostCounts>& /*hosts*/) {}
};

inline constexpr std::uint64_t kMemoryOutputCap = 64ULL * 1024 * 1024;

// What one run produced: its execution ID and its outcome. The ID is set for
// every run that got as far as preparing the process, failed ones included,
// and empty when the run was refused before that.
struct ExecutionOutcome {
    std::string id;
    base::Status status;

    // For callers that only want the ID on success (the ID of a failed run
    // is dropped).
    operator base::Result<std::string>() const& { // NOLINT(google-explicit-constructor)
        if (!status) {
            return std::unexpected(status.error());
        }
        return id;
    }
};

// How one run may be stopped besides its context (which ends it at once, as a
// server stop does): a stop request or the time limit sends SIGTERM to the
// run's process group and SIGKILL after `grace`.
struct RunControl {
    base::Context stop = base::Context::Background();
    std::chrono::milliseconds grace{std::chrono::seconds{10}};
    std::optional<std::chrono::milliseconds> timeout;
    // Told the run's process group once it exists.
    std::function<void(const base::ProcessGroupRecord&)> onStart;
};

class CancelableStepExecutor {
public:
    virtual ~CancelableStepExecutor() = default;

    // Runs `action` with the merged `configuration` and returns when it has
    // ended. Cancelling `ctx` stops the run, which then fails.
    [[nodiscard]] virtual ExecutionOutcome ExecuteWithContext(const base::Context& ctx,
                                                              const models::Action& action,
                                                              const base::Value& configuration) = 0;
    virtual void SetExecutorLog(std::shared_ptr<ExecutorOutput> output) = 0;
    // Applies to the next runs; an executor that cannot stop gracefully
    // ignores it.
    virtual void SetRunControl(RunControl /*control*/) {}
};

class ExecutorFactory {
public:
    virtual ~ExecutorFactory() = default;
    // A new executor for `executorType` on every call.
    [[nodiscard]] virtual base::Result<std::shared_ptr<CancelableStepExecutor>>
    CreateExecutor(const std::string& executorType) = 0;
};

// Knows the one executor type there is: "ansible" (exact, case-sensitive).
// Anything else is "unsupported executor type: %s".
class DefaultExecutorFactory : public ExecutorFactory {
public:
    [[nodiscard]] base::Result<std::shared_ptr<CancelableStepExecutor>>
    CreateExecutor(const std::string& executorType) override;
};

} // namespace dorvane::plugin
