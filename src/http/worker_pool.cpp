/*
 * Runs queued jobs on threads started on demand. Submit queues a job and adds a worker only when
 * the queue outgrows the free ones; each worker loops in work until it is stopped or idles out. A
 * retiring worker moves its thread object from `threads` to `finished`, for the next Submit or the
 * destructor to join.
 */
#include "http/worker_pool.hpp"

#include <algorithm>
#include <system_error>

namespace dorvane::http {

WorkerPool::WorkerPool(std::size_t maxThreadCount, std::chrono::milliseconds idleTime)
    : maxThreads(maxThreadCount == 0 ? 1 : maxThreadCount), idleTimeout(idleTime) {}

WorkerPool::~WorkerPool() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> all;
    {
        // Threads are joined only after `mu` is released, because a worker needs it to see
        // `stopping`. The destructor must not run on a worker, which would then join itself.
        std::lock_guard lock(mu);
        stopping = true;
        dropped.swap(jobs);
        for (auto& [id, t] : threads) {
            all.push_back(std::move(t));
        }
        threads.clear();
        for (auto& t : finished) {
            all.push_back(std::move(t));
        }
        finished.clear();
    }
    wake.notify_all();
    dropped.clear();
    for (auto& t : all) {
        t.join();
    }
}

bool WorkerPool::Submit(std::function<void()> job) {
    joinFinished();
    std::lock_guard lock(mu);
    if (stopping) {
        return false;
    }
    jobs.push_back(std::move(job));
    // With 4 threads and 3 busy, one is free: one queued job waits for it, a second starts a
    // thread. The min keeps the unsigned difference from wrapping.
    const std::size_t free = threads.size() - std::min(busy.load(), threads.size());
    if (jobs.size() > free && threads.size() < maxThreads) {
        try {
            // The new worker blocks on `mu` until Submit returns, so it is in `threads` before it
            // runs.
            std::thread t([this] { work(); });
            auto id = t.get_id();
            threads.emplace(id, std::move(t));
        } catch (const std::system_error&) {
            // Out of threads for now: the job waits for a busy worker, if any.
            if (threads.empty()) {
                jobs.pop_back();
                return false;
            }
        }
    }
    wake.notify_one();
    return true;
}

std::size_t WorkerPool::Threads() const {
    std::lock_guard lock(mu);
    return threads.size();
}

std::size_t WorkerPool::Idle() const {
    std::lock_guard lock(mu);
    return idle;
}

void WorkerPool::joinFinished() {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(mu);
        done.swap(finished);
    }
    for (auto& t : done) {
        t.join();
    }
}

void WorkerPool::work() {
    std::unique_lock lock(mu);
    while (true) {
        if (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            ++busy;
            // Unlocked so that jobs run in parallel and may call Submit themselves.
            lock.unlock();
            try {
                job();
            } catch (...) { // NOLINT(bugprone-empty-catch): jobs handle their own failures
            }
            job = nullptr; // release what the job holds before waiting
            --busy;
            lock.lock();
            continue;
        }
        if (stopping) {
            return;
        }
        ++idle;
        // The condition is tested again at the timeout, so a job queued at the last moment is
        // still taken.
        bool woken = wake.wait_for(lock, idleTimeout, [this] { return !jobs.empty() || stopping; });
        --idle;
        if (!woken) {
            // Retire: hand our own thread object over to be joined by someone else.
            auto self = threads.find(std::this_thread::get_id());
            if (self != threads.end()) {
                finished.push_back(std::move(self->second));
                threads.erase(self);
            }
            return;
        }
    }
}

} // namespace dorvane::http
