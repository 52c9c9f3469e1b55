#pragma once

// Threads for work that may block: a job runs on an idle worker when there is
// one, otherwise on a new thread, up to a cap (then jobs wait in line). A
// worker that finds nothing to do for `idleTimeout` ends, so a burst of slow
// requests leaves no threads behind.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace dorvane::http {

class WorkerPool {
public:
    WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout);
    // Drops jobs not yet started and waits for the running ones.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job`; false when the pool is shutting down or has no thread and
    // cannot make one. What `job` raises is dropped.
    bool Submit(std::function<void()> job);

    std::size_t Threads() const;
    // Workers waiting for a job.
    std::size_t Idle() const;

private:
    void work();
    void joinFinished();

    const std::size_t maxThreads;
    const std::chrono::milliseconds idleTimeout;
    mutable std::mutex mu;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0; // workers waiting for a job
    // Workers inside a job. A worker counts as free as soon as its job
    // returns, before it has the lock again: it looks at the queue before it
    // waits, so a job queued meanwhile is its next one. Counting only the
    // waiting workers would start new threads for jobs that finishing workers
    // are about to take, which on a loaded machine ran the pool up to its cap.
    std::atomic<std::size_t> busy{0};
    bool stopping = false;
    std::unordered_map<std::thread::id, std::thread> threads;
    // Workers that retired: they only have to return, someone joins them.
    std::vector<std::thread> finished;
};

} // namespace dorvane::http
