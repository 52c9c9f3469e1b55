/*
 * Checks how the worker pool grows, reuses, caps and retires its threads, and what it does with
 * jobs that throw or are still queued when it is destroyed. Jobs report through Counter objects,
 * and the tests block on those with a time limit, so a broken pool usually fails a test instead of
 * hanging it. Counters are declared before the pool, so they are destroyed after it and running
 * jobs can still use them.
 */
#include "http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dorvane::http {
namespace {

using namespace std::chrono_literals;

// Counts events and lets a test wait for a number of them, bounded.
class Counter {
public:
    void Add() {
        {
            std::lock_guard lock(mu);
            ++count;
        }
        // Notifying after the lock is released lets a woken waiter take the mutex without blocking
        // again at once.
        cv.notify_all();
    }
    bool WaitFor(int n, std::chrono::milliseconds max = 5s) {
        std::unique_lock lock(mu);
        // The count never goes down, so an Add made before the wait still satisfies it, and a
        // single release.Add() lets all the blocked jobs through.
        return cv.wait_for(lock, max, [&] { return count >= n; });
    }
    int Value() {
        std::lock_guard lock(mu);
        return count;
    }

private:
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
};

// Polls, for pool state that signals no condition variable a test could wait on.
template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds max = 5s) {
    auto deadline = std::chrono::steady_clock::now() + max;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(WorkerPool, GrowsForBlockedJobsReusesIdleWorkersAndRetiresThem) {
    Counter started, release, done; // outlive the pool, whose workers use them
    WorkerPool pool(16, 300ms);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.Submit([&] {
            started.Add();
            release.WaitFor(1);
            done.Add();
        }));
    }
    ASSERT_TRUE(started.WaitFor(3)) << "three blocked jobs must run side by side";
    EXPECT_EQ(pool.Threads(), 3U);
    release.Add();
    ASSERT_TRUE(done.WaitFor(3));

    // Idle workers take new jobs instead of new threads being made. A worker
    // counts as idle only once it is back waiting, so let it get there first.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(eventually([&] { return pool.Idle() == pool.Threads(); }));
        ASSERT_TRUE(pool.Submit([&] { done.Add(); }));
        // Three jobs are done already, so round i brings the total to 4 + i. The last round
        // reaches 13, which makes the job after retirement the 14th.
        ASSERT_TRUE(done.WaitFor(4 + i));
    }
    EXPECT_LE(pool.Threads(), 3U);

    EXPECT_TRUE(eventually([&] { return pool.Threads() == 0; })) << "idle workers retire";
    ASSERT_TRUE(pool.Submit([&] { done.Add(); }));
    EXPECT_TRUE(done.WaitFor(14)) << "a pool whose workers retired still runs jobs";
}

TEST(WorkerPool, AtTheCapJobsWaitForAFreeWorker) {
    Counter started, release;
    WorkerPool pool(2, 1s);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.Submit([&] {
            started.Add();
            release.WaitFor(1);
        }));
    }
    ASSERT_TRUE(started.WaitFor(2));
    // Gives a third job time to start wrongly; without the pause the check below could pass too
    // early.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(started.Value(), 2);
    EXPECT_EQ(pool.Threads(), 2U);
    release.Add();
    EXPECT_TRUE(started.WaitFor(3));
}

TEST(WorkerPool, JobsThatRaiseDoNotTakeTheWorkerDown) {
    Counter done;
    WorkerPool pool(1, 1s);
    ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("job failed"); }));
    ASSERT_TRUE(pool.Submit([&] { done.Add(); }));
    EXPECT_TRUE(done.WaitFor(1));
}

TEST(WorkerPool, DestructionWaitsForRunningJobsAndDropsQueuedOnes) {
    std::atomic<bool> finished{false};
    // The queued job shares ownership of its flag, so the flag lives as long as the job does.
    auto queuedRan = std::make_shared<std::atomic<bool>>(false);
    Counter started;
    {
        WorkerPool pool(1, 1s);
        ASSERT_TRUE(pool.Submit([&] {
            started.Add();
            std::this_thread::sleep_for(200ms);
            finished = true;
        }));
        ASSERT_TRUE(pool.Submit([queuedRan] { *queuedRan = true; }));
        // The first job must be running before the pool is destroyed, otherwise it could still be
        // queued and be dropped too.
        ASSERT_TRUE(started.WaitFor(1));
    }
    EXPECT_TRUE(finished);
    EXPECT_FALSE(*queuedRan);
}

} // namespace
} // namespace dorvane::http
