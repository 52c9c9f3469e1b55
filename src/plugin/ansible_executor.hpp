#pragma once

// Runs one plugin action as one `ansible-playbook` process: the only place
// where the server starts another program.
//
// The argument vector is, with every part present:
//     -i <targets>, -i <inventory> <playbook> -e <configuration as compact JSON>
// ("targets" is the configuration's text entry of that name, given a trailing
// comma so that ansible reads it as a host list). The process runs in the
// action's working directory with the server's environment plus
// ANSIBLE_DISPLAY_SKIPPED_HOSTS=False, standard input from /dev/null, and its
// standard output and error captured together. The output is written to the
// output sink's file as it is read (each piece with one write(2) as soon as
// the pipe yields it: nothing is buffered, so a reader of the file sees the
// output as the playbook prints it), and the sink gets its report once the
// process has ended. When the sink names an events file and the events
// callback is installed (events_callback.hpp), the run enables the callback
// and the sink is told the per-host counts as the events arrive; the
// events never decide the outcome, the exit status does; a sink without a file
// gets the output through Record, capped at kMemoryOutputCap. A run without a
// sink (a plugin action outside any task) keeps only the first and last 8 KiB
// of its output, which the server log's "Ansible execution failed" line
// shows. Memory use is bounded whatever the program prints. A stop request or
// the time limit of the run control ends the process group gracefully (see
// base::RunCommand).

#include "base/context.hpp"
#include "base/process.hpp"
#include "plugin/executor.hpp"

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

namespace dorvane::plugin {

class AnsibleExecutorImpl : public CancelableStepExecutor {
public:
    // Uses `ansiblePath` as the program; see NewAnsibleExecutor for the usual
    // way to get one.
    explicit AnsibleExecutorImpl(std::string ansiblePath);

    // Returns the execution ID "playbook-<unix nanoseconds>-<action name>"
    // with success, and with "ansible execution failed: %w" when the process
    // could not start, exited non-zero ("exit status 2") or was killed
    // ("signal: killed", also after `ctx` was cancelled). Refusals before the
    // process is prepared ("playbook must be specified", "failed to marshal
    // config: %w", "ansible-playbook path not configured") have no ID.
    [[nodiscard]] ExecutionOutcome ExecuteWithContext(const base::Context& ctx,
                                                      const models::Action& action,
                                                      const base::Value& configuration) override;
    void SetExecutorLog(std::shared_ptr<ExecutorOutput> output) override;
    void SetRunControl(RunControl control) override;

private:
    RunControl runControl; // guarded by mu
    std::string ansiblePath;
    std::shared_ptr<ExecutorOutput> executorLog;
    mutable std::shared_mutex mu; // guards executorLog
};

// Looks "ansible-playbook" up on the server's search path now, so that a
// program installed later is found by the next executor without a restart.
// When it is missing, the bare name is used and the run fails when it starts.
std::shared_ptr<AnsibleExecutorImpl> NewAnsibleExecutor();

// How many playbook runs of this process could not be started at all (the
// program missing, fork or exec failing), not counting runs stopped before
// they began.
std::uint64_t PlaybookSpawnFailures();

} // namespace dorvane::plugin
