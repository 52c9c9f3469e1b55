#pragma once

// What keeps the server fit to run unattended: the retention of finished
// tasks, the disk-space guard, the readiness checks behind /ready, and the
// counters behind /metrics.
//
// One background thread re-runs the checks and the pruning on their own
// intervals; the probes and scrapes only read what it and the other
// components keep in atomics, so neither takes the task manager's lock.

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/probes.hpp"
#include "http/request.hpp"
#include "task/retention.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

namespace dorvane::plugin {
class PluginManager;
}
namespace dorvane::storage {
class Storage;
}
namespace dorvane::task {
class TaskManagerImpl;
}

namespace dorvane::api {

struct OpsOptions {
    std::string StorageDir;   // expanded
    std::int64_t MinFreeMB{}; // 0: no disk guard
    task::Retention Retention;
    // Storage and free space are re-checked this often; ansible-playbook,
    // which rarely changes, less often; finished tasks are pruned hourly.
    std::chrono::milliseconds CheckInterval{std::chrono::seconds{10}};
    std::chrono::milliseconds ProgramInterval{std::chrono::minutes{1}};
    std::chrono::milliseconds PruneInterval{std::chrono::hours{1}};
    std::string Program = "ansible-playbook"; // the program whose presence is checked
};

class Operations {
public:
    Operations(OpsOptions options,
               std::shared_ptr<task::TaskManagerImpl> tasks,
               std::shared_ptr<plugin::PluginManager> plugins,
               std::shared_ptr<storage::Storage> store);
    ~Operations();
    Operations(const Operations&) = delete;
    Operations& operator=(const Operations&) = delete;

    // Runs every readiness check once, then starts the background thread,
    // whose first act is a pruning.
    void Start();
    // Stops the thread (a pruning under way ends after its current task).
    void Stop();

    // Refuses work that writes to the storage while its filesystem has less
    // than the guard's free space: "insufficient disk space: %d MiB free, %d
    // MiB required". Asks the filesystem on every call, so room made by the
    // operator counts at once.
    [[nodiscard]] base::Status CheckDiskSpace();

    // The checks failing now, from the last results of the background
    // checks: "storage", "ansible-playbook" and "disk_space".
    std::vector<http::FailedCheck> FailedChecks() const;

    // GET /metrics: the Prometheus text format, version 0.0.4.
    http::Response ServeMetrics(http::Request& request);
    // Counts one answered request (the router's observer).
    void CountRequest(std::string_view pattern,
                      const http::Request& request,
                      const http::Response& response);

    // One round of each background check, for the thread and for tests.
    void CheckStorage();
    void CheckProgram();
    void CheckFreeSpace();

private:
    void loop();

    OpsOptions options;
    std::shared_ptr<task::TaskManagerImpl> tasks;
    std::shared_ptr<plugin::PluginManager> plugins;
    std::shared_ptr<storage::Storage> store;

    // Results of the checks: 0 when the storage accepted a write, else the
    // errno; the program's state (see ops.cpp); free MiB, -1 when unknown.
    std::atomic<int> storageErrno{0};
    std::atomic<int> programState{0};
    std::atomic<std::int64_t> freeMiB{-1};

    // Requests by method, route pattern and status.
    std::mutex requestsMu;
    std::map<std::tuple<std::string, std::string, int>, std::uint64_t, std::less<>> requests;

    std::mutex threadMu;
    std::condition_variable wake;
    bool stopping = false;
    std::function<void()> cancelPruning;
    base::Context pruning = base::Context::Background();
    std::thread thread;
};

} // namespace dorvane::api
