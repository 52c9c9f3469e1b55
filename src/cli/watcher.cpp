/*
 * Follows one task until it ends, the user interrupts, the time limit passes or its status cannot
 * be read, printing status changes, plugin executions and logs. Watch tries the server's event
 * stream first; watchStream returns a final status, or nullopt to hand over to the polling loop.
 * Both paths share lastStatus and displayedLogs, so a status or execution announced by the stream
 * is not announced again by polling. The signal handler only records a signal, which is acted on
 * between steps. checkTerminalState turns the task's last state into the result.
 */
#include "cli/watcher.hpp"

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "cli/host_recap.hpp"
#include "cli/log_display.hpp"
#include "cli/output.hpp"
#include "models/codec.hpp"

#include <signal.h>

#include <atomic>
#include <iostream>
#include <thread>

namespace dorvane::cli {

namespace {

// The one-slot signal queue: a signal number, or 0 when empty. A signal that
// arrives while one is queued is dropped.
std::atomic<int> sigChan{0};
static_assert(std::atomic<int>::is_always_lock_free, "the queue is written from a signal handler");

// Runs in signal context, so it does one lock-free operation and no printing. The exchange
// succeeds only while the slot holds 0, which keeps the first signal.
extern "C" void queueSignal(int signo) {
    int empty = 0;
    sigChan.compare_exchange_strong(empty, signo);
}

// Catches SIGINT and SIGTERM into `sigChan` for its lifetime and restores
// the handling that was in place before.
class signalHandling {
public:
    signalHandling() {
        // Clears a signal left from an earlier watch; done before the handlers are installed so
        // that a new one is not wiped out.
        sigChan.store(0);
        struct sigaction action {};
        action.sa_handler = queueSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &savedInt);
        sigaction(SIGTERM, &action, &savedTerm);
    }
    ~signalHandling() {
        sigaction(SIGINT, &savedInt, nullptr);
        sigaction(SIGTERM, &savedTerm, nullptr);
    }
    signalHandling(const signalHandling&) = delete;
    signalHandling& operator=(const signalHandling&) = delete;

private:
    struct sigaction savedInt {};
    struct sigaction savedTerm {};
};

constexpr std::string_view kLogBanner =
    "-------------------------------[Task logs]-----------------------------";

} // namespace

taskWatcher::taskWatcher(APIClient& apiClient, std::string id)
    : client(apiClient), taskID(std::move(id)), startTime(std::chrono::steady_clock::now()) {}

base::Status taskWatcher::Watch() {
    const signalHandling handling; // setupSignalHandling; cleanupSignalHandling on every return
    PrintInfo("Press Ctrl+C to stop watching (task will continue running in background)");
    if (auto streamed = watchStream()) {
        return *streamed;
    }
    for (;;) {
        if (checkTimeout()) {
            return timedOut();
        }
        if (handleInterruptSignal()) {
            return interrupted();
        }
        auto task = pollTaskStatus();
        if (!task) {
            return unreadable(task.error());
        }
        // Empty until a status has been announced: the queue notice belongs before the first
        // status line and is skipped when the stream already got that far.
        if (lastStatus.empty()) {
            printQueuedStart(client, *task);
        }
        if (task->Status != lastStatus) {
            PrintInfo("Status: %s", task->Status);
            lastStatus = task->Status;
        }
        // Executions and logs are printed before the terminal check, so the round that sees the
        // task end still shows its last output.
        displayPluginExecutions(*task);
        // A log request that fails is simply tried again at the next poll.
        std::ignore = displayTaskLogs();
        if (models::IsTerminalStatus(task->Status)) {
            PrintHostRecap(std::cout, *task); // host recap
        }
        if (auto [terminal, result] = checkTerminalState(*task); terminal) {
            return result;
        }
        waitForNextPoll();
    }
}

std::optional<base::Status> taskWatcher::watchStream() {
    // A stream that breaks off is resumed from the last event received; one
    // that keeps failing gives way to polling.
    constexpr int kMaxFailures = 3;
    constexpr auto kRetryPause = std::chrono::milliseconds{500};
    std::string lastID;
    std::optional<models::Task> last;
    bool ended = false;
    // Counts breaks since the last event: the first three each wait 500 ms before reconnecting,
    // the fourth gives up and returns nullopt.
    int failures = 0;
    // A task that starts queued is told once, before its first status line;
    // the stream is left for that request and taken up again where it was.
    bool queueChecked = false;
    std::optional<models::Task> queuedStart;
    auto onEvent = [&](const TaskStreamEvent& event) {
        // A stream that brought events and broke off (a client that fell
        // behind is disconnected) is resumed as often as it makes progress.
        failures = 0;
        // An event without an ID keeps the earlier one, so a resume still has the last known
        // position to start from.
        if (!event.ID.empty()) {
            lastID = event.ID;
        }
        if (event.Event == "output") {
            printOutput(event.Data);
        } else if (event.Event == "status" || event.Event == "end") {
            auto task = models::FromJSON<models::Task>(event.Data);
            if (!task) {
                return true; // a record this client cannot read changes nothing shown
            }
            if (!queueChecked) {
                queueChecked = true;
                if (task->QueuePosition) {
                    queuedStart = std::move(*task);
                    return false;
                }
            }
            if (task->Status != lastStatus) {
                endOutputLine();
                PrintInfo("Status: %s", task->Status);
                lastStatus = task->Status;
            }
            endOutputLine();
            displayPluginExecutions(*task);
            // Stored before `ended` is set: the recap and the result below read `last` without
            // checking it.
            last = std::move(*task);
            if (event.Event == "end") {
                ended = true;
                return false;
            }
        }
        return true;
    };
    // Only looks at the signal without clearing it; handleInterruptSignal takes it after
    // StreamTask returns and needs it still there.
    auto stop = [this] { return sigChan.load() != 0 || checkTimeout(); };
    for (;;) {
        auto streamed = client.StreamTask(taskID, lastID, onEvent, stop);
        // Interrupt and timeout are checked first because StreamTask may have returned on account
        // of `stop`. An interrupt thus wins over a timeout or an end event that came at the same
        // time.
        if (handleInterruptSignal()) {
            endOutputLine();
            return interrupted();
        }
        if (checkTimeout()) {
            endOutputLine();
            return timedOut();
        }
        if (ended) {
            printOutput({}); // what is left of an escaped line
            endOutputLine();
            PrintHostRecap(std::cout, *last);
            return checkTerminalState(*last).second;
        }
        if (queuedStart) {
            printQueuedStart(client, *queuedStart);
            queuedStart.reset();
            // Goes back to the stream without counting a failure, since leaving it was intended.
            continue;
        }
        if (!streamed) {
            // No stream support falls back to polling, a refusal ends the watch, and other errors
            // count as a break and are tried again. A stream that stops without an error or an end
            // event is treated as a break too.
            if (streamed.error().Is<StreamUnsupported>()) {
                return std::nullopt;
            }
            if (streamed.error().Is<StreamRefused>()) {
                endOutputLine();
                return unreadable(streamed.error());
            }
        }
        // Broken off (the connection, or the server stopping): resume.
        if (++failures > kMaxFailures) {
            endOutputLine();
            return std::nullopt;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

// Writes a piece of log output, which may end anywhere in a line. Empty data flushes what is held
// back and does not print the banner.
void taskWatcher::printOutput(std::string_view data) {
    if (!data.empty() && !taskLogBannerPrinted) {
        std::cout << "\n" << kLogBanner << "\n";
        taskLogBannerPrinted = true;
    }
    if (messages == MessageText::Raw) {
        std::cout << data;
        if (!data.empty()) {
            midLine = data.back() != '\n';
        }
    } else {
        // Escaped a whole line at a time, so that a character split between
        // two events is not taken for a broken one.
        pendingLine.append(data);
        // Holds back the unfinished line: "ab" pending and "c\nde" arriving give "abc\nde", so end
        // is 4, "abc" is printed with its line feed and "de" waits.
        std::size_t end = pendingLine.size(); // no more data: all of it
        if (!data.empty()) {
            const std::size_t nl = pendingLine.rfind('\n');
            end = nl == std::string::npos ? 0 : nl + 1;
        }
        if (end > 0) {
            std::cout << base::EscapeControls(std::string_view(pendingLine).substr(0, end),
                                              base::LineBreaks::Keep);
            midLine = pendingLine[end - 1] != '\n';
            pendingLine.erase(0, end);
        }
    }
    std::cout << std::flush;
}

// Must come before a message that follows output, or the message would be joined to an unfinished
// log line.
void taskWatcher::endOutputLine() {
    if (midLine) {
        std::cout << "\n" << std::flush;
        midLine = false;
    }
}

// Stopping by hand is a success: the empty status returned is not an error, unlike timedOut, which
// returns one.
base::Status taskWatcher::interrupted() const {
    PrintInfo("Stopping watch (task continues in background)...");
    PrintInfo("Task ID: %s", taskID);
    PrintInfo("Use 'dorvane show --all' to check status later.");
    return {};
}

base::Status taskWatcher::timedOut() const {
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    PrintWarning("Task execution timed out after %v", limit);
    PrintInfo("Task is still running in background. Use 'dorvane show --all' to check status.");
    return base::Errorf("task execution timed out after %v", limit);
}

base::Status taskWatcher::unreadable(const base::Error& err) const {
    PrintError("Failed to get task status: %v", err);
    PrintInfo("Task is still running in background. Use 'dorvane show --all' to check status "
              "later.");
    return base::Errorf("failed to get task status: %w", err);
}

bool taskWatcher::checkTimeout() const {
    return std::chrono::steady_clock::now() - startTime > timeout;
}

// Reading and clearing are one step, so a signal is acted on once and one arriving in between is
// not lost.
bool taskWatcher::handleInterruptSignal() const {
    return sigChan.exchange(0) != 0;
}

base::Result<models::Task> taskWatcher::pollTaskStatus() {
    return client.GetTask(taskID);
}

void taskWatcher::displayPluginExecutions(const models::Task& task) {
    for (const auto& execution : task.PluginExecutions) {
        // Each name and action pair is printed once, at its first non-empty status; later states
        // of that pair are not. An empty status is skipped without marking the pair, so it is
        // looked at again next time.
        std::string key = execution.Name + "-" + execution.Action;
        if (displayedLogs.contains(key) || execution.Status.empty()) {
            continue;
        }
        PrintInfo(
            "template %s (action: %s): %s", execution.Name, execution.Action, execution.Status);
        displayedLogs.insert(std::move(key));
        if (execution.Error && !execution.Error->empty()) {
            PrintError("  Error: %s", *execution.Error);
        }
    }
}

base::Status taskWatcher::displayTaskLogs() {
    auto logs = client.GetTaskLogs(taskID);
    if (!logs) {
        return logs.error();
    }
    // The log list is taken to only grow: with lastLogIndex 5 and 8 entries, entries 5 to 7 are
    // new; 5 or fewer mean nothing to print.
    if (logs->size() <= lastLogIndex) {
        return {};
    }
    if (!taskLogBannerPrinted) {
        std::cout << "\n" << kLogBanner << "\n" << std::flush;
        taskLogBannerPrinted = true;
    }
    for (std::size_t i = lastLogIndex; i < logs->size(); ++i) {
        displayLogEntry((*logs)[i], messages);
    }
    lastLogIndex = logs->size();
    return {};
}

// The first member says whether the task has ended, the second is the result: an error for failed
// and cancelled, success for completed. Any other status gives false, and the polling loop goes
// on.
std::pair<bool, base::Status> taskWatcher::checkTerminalState(const models::Task& task) const {
    if (task.Status == models::kTaskFailed) {
        const std::string message = getTaskFailureMessage(task);
        PrintError("%s", message);
        return {true, base::Error(message)};
    }
    if (task.Status == models::kTaskCancelled) {
        PrintWarning("Task was cancelled");
        return {true, base::Error("task execution was cancelled")};
    }
    if (task.Status == models::kTaskCompleted) {
        std::cout << std::string(70, '-') << "\n\n" << std::flush;
        PrintSuccess("Task completed successfully!");
        return {true, {}};
    }
    return {false, {}};
}

void taskWatcher::waitForNextPoll() const {
    // sleep_for resumes after a signal, so a Ctrl+C is acted on at the start
    // of the next round rather than cutting this pause short.
    std::this_thread::sleep_for(pollInterval);
}

std::string getTaskFailureMessage(const models::Task& task) {
    // The first execution with a non-empty error is reported, in list order; later ones are left
    // out.
    for (const auto& execution : task.PluginExecutions) {
        if (execution.Error && !execution.Error->empty()) {
            return base::Sprintf("Plugin %s failed: %s", execution.Name, *execution.Error);
        }
    }
    return "Task execution failed";
}

void printQueuedStart(APIClient& client, const models::Task& task) {
    if (!task.QueuePosition) {
        return;
    }
    std::string waitingFor;
    // The list of hosts is an extra: if the request fails or the answer is not an object, the
    // notice is still printed with "a free slot".
    if (auto queue = client.GetQueue(); queue && queue->is_object()) {
        for (const auto& entry : queue->value("queued", base::Value::array())) {
            if (entry.is_object() && entry.value("task_id", "") == task.ID) {
                for (const auto& host : entry.value("waiting_for", base::Value::array())) {
                    if (host.is_string()) {
                        waitingFor += (waitingFor.empty() ? "" : ", ") + host.get<std::string>();
                    }
                }
            }
        }
    }
    PrintInfo("Queued at position %d (waiting for: %s)",
              *task.QueuePosition,
              waitingFor.empty() ? std::string("a free slot") : waitingFor);
}

base::Status watchDeployment(APIClient& client, const std::string& taskID, MessageText messages) {
    taskWatcher watcher(client, taskID);
    // Set before Watch, which blocks until the watch is over and reads it whenever log text is
    // printed.
    watcher.messages = messages;
    return watcher.Watch();
}

} // namespace dorvane::cli
