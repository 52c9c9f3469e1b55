#include "base/worker_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dorvane::base {
namespace {

using namespace std::chrono_literals;

TEST(WorkerGroup, OneWorkerPerIDUntilItReturns) {
    WorkerGroup group;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;

    ASSERT_TRUE(group.Start("a", [&, released] {
        started.set_value();
        released.wait();
    }));
    started.get_future().wait();
    EXPECT_FALSE(group.Start("a", [] { ADD_FAILURE() << "second worker under one ID"; }));
    EXPECT_FALSE(group.Run("a", [] { ADD_FAILURE() << "second worker under one ID"; }));
    bool other = false;
    EXPECT_TRUE(group.Run("b", [&] { other = true; }));
    EXPECT_TRUE(other);

    release.set_value();
    group.Wait();
    bool again = false;
    ASSERT_TRUE(group.Start("a", [&] { again = true; }));
    group.Wait();
    EXPECT_TRUE(again);

    // A worker that throws on the caller's thread gives its ID back.
    EXPECT_THROW(std::ignore = group.Run("c", [] { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_TRUE(group.Run("c", [] {}));
}

TEST(WorkerGroup, StopCancelsTheRunsAndWaitsOnlyUpToTheGrace) {
    WorkerGroup group;
    std::atomic<bool> sawCancel{false};
    ASSERT_TRUE(group.Start("obeys", [&] {
        while (!group.Runs().Cancelled()) {
            std::this_thread::sleep_for(1ms);
        }
        sawCancel = true;
    }));
    std::promise<void> release;
    ASSERT_TRUE(
        group.Start("ignores", [released = release.get_future()]() mutable { released.wait(); }));

    const auto before = std::chrono::steady_clock::now();
    group.Stop(200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
    EXPECT_TRUE(group.Runs().Cancelled());
    EXPECT_TRUE(sawCancel);

    release.set_value();
    group.Wait();
}

// The work may hold the last reference to the group's owner: the owner and
// its group then go when the work's callable is destroyed, which must come
// after the group's last use (AddressSanitizer and ThreadSanitizer see it).
// An exception out of a work ends that worker only (not the process) and
// frees its ID.
TEST(WorkerGroup, WorkThatThrowsEndsOnlyItsWorker) {
    WorkerGroup group;
    ASSERT_TRUE(group.Start("run", [] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(group.Start("other", [] { throw 42; }));
    group.Wait();
    std::atomic<bool> ran = false;
    ASSERT_TRUE(group.Start("run", [&] { ran = true; }));
    group.Wait();
    EXPECT_TRUE(ran);
}

TEST(WorkerGroup, WorkMayOwnTheGroup) {
    struct Owner {
        struct Signal {
            std::promise<void> gone;
            ~Signal() { gone.set_value(); }
        } signal; // declared first: destroyed after the group
        WorkerGroup group;
    };
    auto owner = std::make_shared<Owner>();
    auto gone = owner->signal.gone.get_future();
    std::promise<void> release;
    auto released = release.get_future();
    ASSERT_TRUE(owner->group.Start(
        "w", [keep = owner, released = std::move(released)]() mutable { released.wait(); }));
    owner.reset();
    release.set_value();
    EXPECT_EQ(gone.wait_for(30s), std::future_status::ready);
}

// Many threads start workers under overlapping IDs: never two at once under
// one ID, every started worker runs, Wait sees them all finished.
TEST(WorkerGroup, ConcurrentStartsUnderOverlappingIDs) {
    constexpr int kIDs = 4;
    constexpr int kStarters = 8;
    constexpr int kAttempts = 200;
    WorkerGroup group;
    std::vector<std::atomic<int>> inside(kIDs);
    std::atomic<int> overlaps{0};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};

    std::vector<std::thread> starters;
    for (int s = 0; s < kStarters; ++s) {
        starters.emplace_back([&, s] {
            for (int i = 0; i < kAttempts; ++i) {
                const int slot = (s + i) % kIDs;
                auto work = [&, slot] {
                    if (inside[slot].fetch_add(1) != 0) {
                        ++overlaps;
                    }
                    std::this_thread::yield();
                    inside[slot].fetch_sub(1);
                    ++finished;
                };
                const std::string id = "task-" + std::to_string(slot);
                if (i % 2 == 0 ? group.Start(id, work) : group.Run(id, work)) {
                    ++started;
                }
            }
        });
    }
    for (auto& t : starters) {
        t.join();
    }
    group.Wait();
    EXPECT_GT(started.load(), 0);
    EXPECT_EQ(finished.load(), started.load());
    EXPECT_EQ(overlaps.load(), 0);
}

} // namespace
} // namespace dorvane::base
