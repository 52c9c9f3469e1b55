#pragma once

// Background workers of one owner (the task runs of the task manager, the
// single-action runs of the action runner): each runs on a detached thread
// of its own, registered under an ID for as long as it runs, and every one of
// them runs under the group's cancellation context, so that shutdown can end
// them all and wait a bounded time for them.
//
// All operations are thread-safe. A worker's registration ends after its work
// has returned and before the work's callable (and what it holds) is
// destroyed; the group is not touched after that, so the callable may hold
// the last reference to the group's owner.

#include "base/context.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace dorvane::base {

class WorkerGroup {
public:
    WorkerGroup();
    // Waits for every worker still running.
    ~WorkerGroup();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    // Runs `work` on a new detached thread, registered under `id` until it
    // returns. Returns false, and starts nothing, while another worker is
    // registered under `id`. Throws std::system_error when no thread can be
    // started; `id` is then not left registered.
    [[nodiscard]] bool Start(const std::string& id, std::move_only_function<void()> work);

    // Runs `work` on the caller's thread, registered under `id` likewise.
    [[nodiscard]] bool Run(const std::string& id, const std::function<void()>& work);

    // The context the workers run under; Stop cancels it.
    const Context& Runs() const { return runs; }

    // Cancels Runs() and waits up to `grace` for the workers to return.
    void Stop(std::chrono::milliseconds grace);

    // Blocks until no worker is running.
    void Wait();

private:
    bool claim(const std::string& id);
    void release(const std::string& id);

    std::mutex mu;
    std::condition_variable done;
    std::set<std::string> running; // guarded by mu
    Context runs;
    std::function<void()> cancel;
};

} // namespace dorvane::base
