#pragma once

// Follows one task on the server until it ends, printing each status change,
// each plugin execution once and the playbook's output. The task's event
// stream brings output lines as they are printed and status changes at once;
// against a server without streams (it answers 404) the watcher polls the
// task and its stored log every `pollInterval` instead, and prints each new
// log entry. Ctrl+C (or SIGTERM) only stops the watching: the task goes on
// running on the server.

#include "base/error.hpp"
#include "cli/client.hpp"
#include "cli/log_display.hpp"
#include "models/task.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace dorvane::cli {

class taskWatcher {
public:
    taskWatcher(APIClient& client, std::string taskID);

    // The watch loop. Success when the task completed or the user stopped
    // watching; an error when the task failed or was cancelled, when the
    // watch timed out, or when the task could not be read. SIGINT and SIGTERM
    // are caught only while it runs; their previous handling is restored on
    // every way out.
    [[nodiscard]] base::Status Watch();

    std::chrono::steady_clock::duration timeout = std::chrono::minutes{30};
    std::chrono::steady_clock::duration pollInterval = std::chrono::seconds{2};
    MessageText messages = MessageText::Escaped; // how log messages are printed

private:
    // The watch over the event stream; nothing when the server has none (or
    // the stream keeps failing), and the polling watch takes over.
    [[nodiscard]] std::optional<base::Status> watchStream();
    // The live output of the playbook, as it comes.
    void printOutput(std::string_view data);
    // Ends a line of output left open, before a message of our own.
    void endOutputLine();
    [[nodiscard]] base::Status interrupted() const;
    [[nodiscard]] base::Status timedOut() const;
    [[nodiscard]] base::Status unreadable(const base::Error& err) const;
    bool checkTimeout() const;
    bool handleInterruptSignal() const;
    [[nodiscard]] base::Result<models::Task> pollTaskStatus();
    void displayPluginExecutions(const models::Task& task);
    [[nodiscard]] base::Status displayTaskLogs();
    // Whether the task has ended, and the watch's result if it has.
    std::pair<bool, base::Status> checkTerminalState(const models::Task& task) const;
    void waitForNextPoll() const;

    APIClient& client;
    std::string taskID;
    std::chrono::steady_clock::time_point startTime;
    std::string lastStatus;
    std::set<std::string> displayedLogs;
    std::size_t lastLogIndex = 0;
    bool taskLogBannerPrinted = false;
    std::string pendingLine; // escaped output waits for its line's end
    bool midLine = false;    // the last output printed did not end a line
};

// "Plugin <name> failed: <error>" for the first plugin execution that carries
// an error text, else "Task execution failed".
std::string getTaskFailureMessage(const models::Task& task);

// Prints "Queued at position N (waiting for: <hosts>)" when `task` waits in
// the server's admission queue ("a free slot" when no host holds it back);
// asks the server for the queue only then.
void printQueuedStart(APIClient& client, const models::Task& task);

// Watches `taskID` with the standard time-out (30 minutes) and poll interval
// (2 seconds).
[[nodiscard]] base::Status watchDeployment(APIClient& client,
                                           const std::string& taskID,
                                           MessageText messages = MessageText::Escaped);

} // namespace dorvane::cli
