#pragma once

// Admission of task runs: at most a number of runs at once, and at most one
// run per host at a time. A run that may not start waits in a queue ordered by
// its admission sequence. When a run ends or a waiting one leaves, the queue
// is walked from the front and every task that may now start does:
//
// - nothing starts while every slot is taken;
// - a task whose hosts overlap a running task's hosts, or the hosts of a task
//   still waiting ahead of it, waits; so tasks that share a host start in
//   their order, while a task on unrelated hosts passes them.
//
// Pure bookkeeping, not thread-safe: the task manager calls it under its lock
// and starts the runs it is told to.

#include "base/value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::task {

struct AdmissionSettings {
    // Runs at once; 0 turns admission off (every run starts at once, no host
    // is held).
    int maxRunning = 4;
    // One run per host at a time.
    bool hostExclusive = true;
};

// The key a host is held under: lower case, with "localhost", "127.0.0.1"
// and "::1" as the one key "localhost".
[[nodiscard]] std::string HostKey(std::string_view host);

// The hosts named by a step's `targets`: a comma-separated text or a list of
// texts (blank names skipped). Nothing (not an empty list) for a value of
// another kind, which ansible receives unchanged.
[[nodiscard]] std::optional<std::vector<std::string>> TargetHosts(const base::Value& targets);

// The hosts of `ansible-inventory --list` output: every name listed under a
// group's "hosts" and every key of "_meta.hostvars". Nothing when the text is
// not such a document.
[[nodiscard]] std::optional<std::vector<std::string>> InventoryHosts(std::string_view listJSON);

// A running task and the hosts it holds.
struct RunningEntry {
    std::string id;
    std::vector<std::string> hosts;
};

// A waiting task: its 1-based place, its hosts, and those of them that a
// running or earlier waiting task holds (empty: it waits for a slot).
struct QueuedEntry {
    std::string id;
    std::int64_t position = 0;
    std::vector<std::string> hosts;
    std::vector<std::string> waitingFor;
};

class AdmissionQueue {
public:
    explicit AdmissionQueue(AdmissionSettings settings = {});

    const AdmissionSettings& Settings() const { return settings; }

    // Queues `id` with admission sequence `seq` (lower goes first) and the
    // host keys it will touch, then returns the tasks that start now, in
    // order; they count as running from here on. A task already known here is
    // left as it is.
    std::vector<std::string>
    Submit(const std::string& id, std::int64_t seq, const std::vector<std::string>& hosts);
    // The run of `id` ended: frees its slot and hosts and returns what starts.
    std::vector<std::string> Finish(const std::string& id);
    // Takes the waiting `id` out of the queue (false when it is not waiting)
    // and puts in `started` what its leaving lets start.
    bool Remove(const std::string& id, std::vector<std::string>& started);

    [[nodiscard]] bool IsQueued(const std::string& id) const;
    [[nodiscard]] bool IsRunning(const std::string& id) const;
    // 1-based place of a waiting task.
    [[nodiscard]] std::optional<std::int64_t> Position(const std::string& id) const;
    // The places of every waiting task, by ID.
    [[nodiscard]] std::map<std::string, std::int64_t> Positions() const;
    [[nodiscard]] std::vector<RunningEntry> Running() const;
    [[nodiscard]] std::vector<QueuedEntry> Queued() const;

private:
    struct Waiting {
        std::string id;
        std::vector<std::string> hosts;
    };
    // Walks the queue and starts what may start.
    std::vector<std::string> admit();
    [[nodiscard]] bool slotFree() const;

    AdmissionSettings settings;
    std::map<std::int64_t, Waiting> queue;                   // by admission sequence
    std::map<std::string, std::int64_t> queuedSeq;           // waiting ID -> sequence
    std::map<std::string, std::vector<std::string>> running; // running ID -> hosts
    std::multiset<std::string> held;                         // hosts of the running tasks
};

} // namespace dorvane::task
