/*
 * Prints a task's log, either its stored entries or its output as it is streamed. runLogs picks
 * the path by the follow flag. followLogs reads events in a reconnect loop and feeds their data to
 * an outputPrinter; it turns to printStoredLogs when the stream brought no output, or, after
 * waitForEnd, when streams are unsupported. The printer and the last event ID outlive each
 * connection, so a reconnect can tell the server how far the previous one got.
 */
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "cli/client.hpp"
#include "cli/commands.hpp"
#include "cli/log_display.hpp"

#include <chrono>
#include <iostream>
#include <thread>

namespace dorvane::cli {

namespace {

base::Status printStoredLogs(APIClient& client, const std::string& taskID, MessageText message) {
    auto logs = client.GetTaskLogs(taskID);
    if (!logs) {
        return logs.error();
    }
    if (logs->empty()) {
        std::cout << base::Sprintf("No logs found for task %s\n", taskID) << std::flush;
        return {};
    }
    for (const auto& entry : *logs) {
        displayLogEntry(entry, message);
    }
    return {};
}

// The playbook's output as it comes: unchanged when raw, else escaped a
// whole line at a time (a character split between two events stays whole).
class outputPrinter {
public:
    explicit outputPrinter(MessageText m) : message(m) {}

    void Print(std::string_view data) {
        // Set even while the text is still held back in pending. followLogs reads it at the end to
        // decide whether the stored log is needed; empty data does not count as output.
        printed = printed || !data.empty();
        if (message == MessageText::Raw) {
            std::cout << data << std::flush;
            return;
        }
        pending.append(data);
        // Only text up to the last line feed is printed. If pending is "ab\ncd\nef", then
        // "ab\ncd\n" goes out and "ef" waits for the next event or for Finish.
        const std::size_t nl = pending.rfind('\n');
        if (nl != std::string::npos) {
            std::cout << base::EscapeControls(std::string_view(pending).substr(0, nl + 1),
                                              base::LineBreaks::Keep)
                      << std::flush;
            pending.erase(0, nl + 1);
        }
    }

    // Prints an unfinished last line and adds the line feed it lacks, so that later text starts on
    // a line of its own. In raw mode nothing is ever held back, so nothing is added there.
    void Finish() {
        if (!pending.empty()) {
            std::cout << base::EscapeControls(pending, base::LineBreaks::Keep) << "\n";
            pending.clear();
        }
        std::cout << std::flush;
    }

    bool Printed() const { return printed; }

private:
    MessageText message;
    std::string pending;
    bool printed = false;
};

// Until the task has ended, for a server without streams.
base::Status waitForEnd(APIClient& client, const std::string& taskID) {
    constexpr auto kPollInterval = std::chrono::seconds{2};
    for (;;) {
        auto task = client.GetTask(taskID);
        if (!task) {
            return task.error();
        }
        // The status is tested before the sleep, so a task that has already ended causes no delay.
        // A failed request ends the wait at once instead of being tried again.
        if (models::IsTerminalStatus(task->Status)) {
            return {};
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// `logs --follow`: the live output of every step from the start, then what
// comes until the task ends. A task with no live output (run by an older
// server) shows its stored log instead, as does a server without streams
// once the task has ended.
base::Status followLogs(APIClient& client, const std::string& taskID, MessageText message) {
    constexpr int kMaxFailures = 3;
    constexpr auto kRetryPause = std::chrono::milliseconds{500};
    outputPrinter printer(message);
    std::string lastID;
    bool ended = false;
    // Counts breaks in a row, since an arriving event sets it back to 0. With a limit of 3, the
    // fourth break without an event in between gives up.
    int failures = 0;
    auto onEvent = [&](const TaskStreamEvent& event) {
        failures = 0; // progress: a later break is resumed again
        // An event without an ID keeps the earlier one, so the place to resume from is not lost.
        if (!event.ID.empty()) {
            lastID = event.ID;
        }
        if (event.Event == "output") {
            printer.Print(event.Data);
        } else if (event.Event == "end") {
            ended = true;
            return false;
        }
        return true;
    };
    while (!ended) {
        auto streamed = client.StreamTask(taskID, lastID, onEvent, nullptr);
        // Tested before the result: once the "end" event has arrived, an error from the same call
        // no longer matters.
        if (ended) {
            break;
        }
        if (!streamed) {
            if (streamed.error().Is<StreamUnsupported>()) {
                if (auto waited = waitForEnd(client, taskID); !waited) {
                    return waited;
                }
                return printStoredLogs(client, taskID, message);
            }
            // A refusal is returned at once, as another attempt is made only for other errors.
            // Finish runs first so that held-back output appears before the error is reported.
            if (streamed.error().Is<StreamRefused>() || ++failures > kMaxFailures) {
                printer.Finish();
                return streamed;
            }
        } else if (++failures > kMaxFailures) {
            // The stream closed without an error but also without an "end" event. That counts as a
            // break like the others, and as there is no error to pass on, one is made here.
            printer.Finish();
            return base::Error("the task stream ended before the task did");
        }
        std::this_thread::sleep_for(kRetryPause);
    }
    printer.Finish();
    if (!printer.Printed()) {
        return printStoredLogs(client, taskID, message);
    }
    return {};
}

base::Status runLogs(Invocation& inv) {
    const std::string& taskID = inv.Args.at(0);
    auto client = getAPIClient(inv);
    const MessageText message = chooseMessageText(inv.GetBool("raw"));
    if (inv.GetBool("follow")) {
        return followLogs(*client, taskID, message);
    }
    return printStoredLogs(*client, taskID, message);
}

} // namespace

std::unique_ptr<Command> NewLogsCommand() {
    auto cmd = MakeCommand("logs TASK_ID",
                           "Get task execution logs",
                           "Get execution logs for a task.\n\n"
                           "With --follow, print the playbook output of the task's steps as it "
                           "is written, from the start, and return when the task has ended.");
    cmd->Group = "task";
    cmd->Args = ExactArgs(1);
    cmd->Flags = {BoolFlag("raw", "", std::string(kRawFlagUsage)),
                  BoolFlag("follow", "f", "Print the live output until the task ends")};
    cmd->Run = runLogs;
    return cmd;
}

} // namespace dorvane::cli
