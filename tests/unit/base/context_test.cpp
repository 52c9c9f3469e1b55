/*
 * Checks how cancellation travels through a tree of contexts and when the callbacks registered on
 * them run. WithCancel yields a child context and the function that cancels it; OnCancel yields a
 * registration object whose lifetime decides whether the callback may still run. That is why the
 * tests keep registrations in named variables even where they never read them. The last test
 * repeats these rules with several threads.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace dorvane::base {
namespace {

TEST(Context, BackgroundIsNeverCancelled) {
    const Context ctx = Context::Background();
    bool ran = false;
    auto registration = ctx.OnCancel([&ran] { ran = true; });
    EXPECT_FALSE(ctx.Cancelled());
    // Err() gives a Status that is true while there is no error, so true means not cancelled here.
    EXPECT_TRUE(ctx.Err());
    EXPECT_FALSE(ran);
}

// The tree is parent over child and sibling, with grandchild under child. Cancelling child must
// reach grandchild and leave the other two alone.
TEST(Context, CancelReachesChildrenNotParents) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [child, cancelChild] = WithCancel(parent);
    auto [grandchild, cancelGrandchild] = WithCancel(child);
    auto [sibling, cancelSibling] = WithCancel(parent);

    cancelChild();
    EXPECT_TRUE(child.Cancelled());
    EXPECT_TRUE(grandchild.Cancelled());
    EXPECT_FALSE(parent.Cancelled());
    EXPECT_FALSE(sibling.Cancelled());

    cancelParent();
    EXPECT_TRUE(sibling.Cancelled());
    // grandchild was cancelled through child, before parent was; the later cancel leaves it with
    // the same plain cancellation error.
    const Status err = grandchild.Err();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "context canceled");
    EXPECT_TRUE(err.error().Is<ContextCanceled>());
}

TEST(Context, CallbacksRunOnceAndAtOnceWhenAlreadyCancelled) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    int runs = 0;
    auto registration = ctx.OnCancel([&runs] { ++runs; });
    cancel();
    cancel();
    EXPECT_EQ(runs, 1);

    int late = 0;
    // The context is already cancelled, so the callback runs inside this call and the count can be
    // checked right after it.
    auto lateRegistration = ctx.OnCancel([&late] { ++late; });
    EXPECT_EQ(late, 1);

    // A child of a cancelled parent starts out cancelled.
    auto [child, cancelChild] = WithCancel(ctx);
    EXPECT_TRUE(child.Cancelled());
}

TEST(Context, DroppedRegistrationNeverRuns) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    bool ran = false;
    {
        // The registration ends with this block, before the cancel, and takes the callback with
        // it.
        auto registration = ctx.OnCancel([&ran] { ran = true; });
    }
    cancel();
    EXPECT_FALSE(ran);
}

TEST(Context, CallbackMayUseTheContext) {
    // Callbacks run outside internal locks: one that registers another
    // callback or reads the state must not deadlock.
    auto [ctx, cancel] = WithCancel(Context::Background());
    bool nested = false;
    // Declared outside the callback so that the nested registration outlives the callback that
    // makes it.
    Context::Registration inner;
    auto registration = ctx.OnCancel([&, c = ctx] {
        EXPECT_TRUE(c.Cancelled());
        inner = c.OnCancel([&nested] { nested = true; });
    });
    cancel();
    EXPECT_TRUE(nested);
}

// Leaving the block destroys the parent handle and both cancel functions without calling them.
// That must neither cancel the child nor leave it unusable.
TEST(Context, ChildOutlivingItsCancelFunctionAndParent) {
    Context child = Context::Background();
    {
        auto [parent, cancelParent] = WithCancel(Context::Background());
        auto made = WithCancel(parent);
        child = made.first;
    }
    EXPECT_FALSE(child.Cancelled());
}

TEST(Context, ConcurrentCancelAndRegistration) {
    // Many threads register and drop callbacks while another cancels the
    // parent; every callback that is still registered at that moment runs
    // exactly once, and none runs after its registration is gone.
    for (int round = 0; round < 50; ++round) {
        auto [parent, cancel] = WithCancel(Context::Background());
        std::atomic<int> runs{0};
        std::atomic<int> kept{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, p = parent] {
                auto [child, cancelChild] = WithCancel(p);
                // Churns the child's callback list, so that cancellation meets a list that has
                // seen many additions and removals.
                for (int i = 0; i < 20; ++i) {
                    auto dropped = child.OnCancel([] {});
                }
                auto registration = child.OnCancel([&runs] { runs.fetch_add(1); });
                kept.fetch_add(1);
                // Holds the registration in scope until the cancellation arrives; returning
                // earlier would drop the callback and the final count could fall short.
                while (!child.Cancelled()) {
                    std::this_thread::yield();
                }
            });
        }
        // Cancelling before all four threads have registered would not test callbacks waiting in
        // place.
        while (kept.load() < 4) {
            std::this_thread::yield();
        }
        cancel();
        for (auto& thread : threads) {
            thread.join();
        }
        // Read after the joins: one kept callback for each of the four threads, none lost or run
        // twice.
        EXPECT_EQ(runs.load(), 4);
    }
}

} // namespace
} // namespace dorvane::base
