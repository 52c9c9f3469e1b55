#include "cli/watcher.hpp"

#include "base/format.hpp"
#include "cli/host_recap.hpp"
#include "cli/log_display.hpp"
#include "cli/output.hpp"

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

extern "C" void queueSignal(int signo) {
    int empty = 0;
    sigChan.compare_exchange_strong(empty, signo);
}

// Catches SIGINT and SIGTERM into `sigChan` for its lifetime and restores
// the handling that was in place before.
class signalHandling {
public:
    signalHandling() {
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
    for (;;) {
        if (checkTimeout()) {
            const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
            PrintWarning("Task execution timed out after %v", limit);
            PrintInfo("Task is still running in background. Use 'dorvane show --all' to check "
                      "status.");
            return base::Errorf("task execution timed out after %v", limit);
        }
        if (handleInterruptSignal()) {
            PrintInfo("Stopping watch (task continues in background)...");
            PrintInfo("Task ID: %s", taskID);
            PrintInfo("Use 'dorvane show --all' to check status later.");
            return {};
        }
        auto task = pollTaskStatus();
        if (!task) {
            PrintError("Failed to get task status: %v", task.error());
            PrintInfo("Task is still running in background. Use 'dorvane show --all' to check "
                      "status later.");
            return base::Errorf("failed to get task status: %w", task.error());
        }
        if (lastStatus.empty()) {
            printQueuedStart(client, *task);
        }
        if (task->Status != lastStatus) {
            PrintInfo("Status: %s", task->Status);
            lastStatus = task->Status;
        }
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

bool taskWatcher::checkTimeout() const {
    return std::chrono::steady_clock::now() - startTime > timeout;
}

bool taskWatcher::handleInterruptSignal() const {
    return sigChan.exchange(0) != 0;
}

base::Result<models::Task> taskWatcher::pollTaskStatus() {
    return client.GetTask(taskID);
}

void taskWatcher::displayPluginExecutions(const models::Task& task) {
    for (const auto& execution : task.PluginExecutions) {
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
    watcher.messages = messages;
    return watcher.Watch();
}

} // namespace dorvane::cli
