// The task table's counters and the retention of finished tasks.

#include "base/files.hpp"
#include "storage/file_storage.hpp"
#include "support/fake_storage.hpp"
#include "support/temp_dir.hpp"
#include "task/manager.hpp"
#include "task/stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

namespace dorvane::task {
namespace {

using namespace std::chrono_literals;

base::Time at(std::int64_t unixSeconds) {
    return base::Time::FromUnix(unixSeconds);
}

// A time of 0 leaves that field unset, which is how a step that has not started or not ended is
// made.
models::PluginExecution step(std::string status, std::int64_t start = 0, std::int64_t end = 0) {
    models::PluginExecution e;
    e.Name = "web";
    e.Status = std::move(status);
    if (start != 0) {
        e.StartTime = at(start);
    }
    if (end != 0) {
        e.EndTime = at(end);
    }
    return e;
}

TEST(HistogramTest, BucketsAreCumulativeAndInfCountsEverything) {
    Histogram h;
    for (const double v : {0.05, 0.1, 0.7, 3.0, 9000.0, -1.0}) {
        h.Observe(v);
    }
    const auto read = h.Read();
    // The last listed bucket holds 5 of the 6 values; the difference is the 9000 that lies above
    // every bound.
    EXPECT_EQ(read.Count, 6U);
    EXPECT_EQ(read.Buckets[0], 3U); // 0.05, 0.1 (bound inclusive), -1 as 0
    // A bucket includes all smaller ones, so with no value between the first two bounds the count
    // stays 3.
    EXPECT_EQ(read.Buckets[1], 3U);
    EXPECT_EQ(read.Buckets[2], 4U);     // 0.7
    EXPECT_EQ(read.Buckets[4], 5U);     // 3.0 under 5
    EXPECT_EQ(read.Buckets.back(), 5U); // 9000 only in +Inf
    // The -1 adds nothing, in line with being counted as 0.
    EXPECT_DOUBLE_EQ(read.Sum, 0.05 + 0.1 + 0.7 + 3.0 + 9000.0);
}

// The task is changed in place, so Take must record its state before the change and Changed
// compares that with the task afterwards. Added, Changed and Removed together keep the count per
// status.
TEST(TaskStatsTest, StatusMovesAndDurationsAreObservedOnceAtTheEnd) {
    TaskStats stats;
    models::Task task;
    task.Status = "pending";
    task.PluginExecutions = {step("pending"), step("pending")};
    stats.Added(task.Status);

    auto before = TaskStats::Take(task);
    task.Status = "running";
    task.PluginExecutions[0] = step("running", 100);
    stats.Changed(before, task);
    EXPECT_EQ(stats.Count("pending"), 0);
    EXPECT_EQ(stats.Count("running"), 1);
    // A step that has merely started has no duration yet.
    EXPECT_EQ(stats.StepDurations().Read().Count, 0U);

    before = TaskStats::Take(task);
    task.PluginExecutions[0] = step("completed", 100, 103);
    task.PluginExecutions[1] = step("running", 103);
    stats.Changed(before, task);
    // The first step ended after 103 - 100 = 3 seconds. The second has just started and the task
    // still runs, so neither adds a value.
    EXPECT_EQ(stats.StepDurations().Read().Count, 1U);
    EXPECT_DOUBLE_EQ(stats.StepDurations().Read().Sum, 3);

    // A change that leaves an ended step ended observes it no more.
    before = TaskStats::Take(task);
    task.PluginExecutions[1] = step("failed", 103, 110);
    task.Status = "failed";
    stats.Changed(before, task);
    EXPECT_EQ(stats.Count("running"), 0);
    EXPECT_EQ(stats.Count("failed"), 1);
    // The second step adds 110 - 103 = 7 seconds; the first was already ended in the snapshot and
    // is not counted again.
    EXPECT_EQ(stats.StepDurations().Read().Count, 2U);
    EXPECT_EQ(stats.TaskDurations().Read().Count, 1U);
    // From the first start at 100 to the last end at 110, which here equals the two steps' 3 + 7.
    EXPECT_DOUBLE_EQ(stats.TaskDurations().Read().Sum, 10);

    // The snapshot and the task are the same, so nothing may be counted even though the task is in
    // a final state.
    before = TaskStats::Take(task);
    stats.Changed(before, task);
    EXPECT_EQ(stats.StepDurations().Read().Count, 2U);
    EXPECT_EQ(stats.TaskDurations().Read().Count, 1U);

    // A pending task cancelled never ran: no duration.
    models::Task cancelled;
    cancelled.Status = "pending";
    stats.Added(cancelled.Status);
    before = TaskStats::Take(cancelled);
    cancelled.Status = "cancelled";
    stats.Changed(before, cancelled);
    EXPECT_EQ(stats.Count("cancelled"), 1);
    EXPECT_EQ(stats.TaskDurations().Read().Count, 1U);

    stats.Removed("failed");
    // An unknown status is ignored: its count stays 0 and does not become -1.
    stats.Removed("no-such-status");
    EXPECT_EQ(stats.Count("failed"), 0);
    EXPECT_EQ(stats.Count("no-such-status"), 0);
}

// Tests first put tasks on disk with stored and then call load, as the manager is built from what
// the storage holds at that moment. Both go through the same storage object, so a second load acts
// as a restart over the same files.
class RetentionTest : public ::testing::Test {
protected:
    // Stores a task directly, as an earlier server left it, with a log file.
    std::string stored(const std::string& status, std::int64_t created, std::int64_t ended = 0) {
        models::Task task;
        task.ID = "task" + std::to_string(next++);
        task.Status = status;
        task.CreatedAt = at(created);
        // Without an end time the task has no steps, and its creation time alone decides its age.
        if (ended != 0) {
            task.PluginExecutions = {step(status, created, ended)};
        }
        EXPECT_TRUE(store()->SaveTask(task));
        models::LogEntry entry;
        entry.Timestamp = at(created);
        entry.Level = "INFO";
        entry.Message = "done";
        // The log gives the task a second kind of stored data, so the later directory checks cover
        // more than the task record.
        EXPECT_TRUE(store()->SaveTaskLog(task.ID, entry));
        return task.ID;
    }

    std::shared_ptr<storage::Storage> store() {
        if (!storage) {
            auto made = storage::NewFileStorage((tmp / "base").string());
            EXPECT_TRUE(made);
            storage = std::move(*made);
        }
        return storage;
    }

    std::shared_ptr<TaskManagerImpl> load() {
        // Loading, listing and pruning get by without the first two collaborators, so they are
        // null.
        auto made = NewTaskManager(nullptr, nullptr, store());
        EXPECT_TRUE(made) << made.error().message();
        return *made;
    }

    std::vector<std::string> ids(TaskManagerImpl& manager) {
        std::vector<std::string> out;
        const auto listed = manager.ListTasks({});
        EXPECT_TRUE(listed);
        for (const auto& t : *listed) {
            out.push_back(t.ID);
        }
        // Sorting removes any dependence on listing order. Ids are numbered from task0, and with
        // fewer than ten tasks text order is the order of storing, so expected lists can be
        // written that way.
        std::ranges::sort(out);
        return out;
    }

    bool onDisk(const std::string& id) {
        return std::filesystem::exists(tmp / "base" / "tasks" / id);
    }

    // Declared before storage and therefore destroyed after it, so the directory outlives the
    // object that uses it.
    dorvane::testing::TempDir tmp;
    std::shared_ptr<storage::Storage> storage;
    int next = 0;
};

// Pruning takes the current time as an argument, so ages are measured from this fixed moment and
// not from the real clock.
constexpr std::int64_t kNow = 2'000'000'000;
constexpr std::int64_t kDay = 86400;

TEST_F(RetentionTest, KeepsTheNewestFinishedTasksAndNeverUnfinishedOnes) {
    const auto pending = stored("pending", kNow - 100 * kDay);
    const auto running = stored("running", kNow - 90 * kDay); // loads as failed
    const auto oldest = stored("completed", kNow - 50 * kDay);
    const auto old = stored("cancelled", kNow - 40 * kDay);
    const auto recent = stored("failed", kNow - 3 * kDay);
    // Created long ago but run yesterday: as recent as its last step.
    const auto rerun = stored("completed", kNow - 60 * kDay, kNow - kDay);
    auto manager = load();
    // One was stored as failed, the other was the running one.
    EXPECT_EQ(manager->Stats().Count("failed"), 2);

    // Five tasks are finished, last active 90, 50, 40, 3 and 1 days ago. Keeping the newest 2
    // removes 3, and the pending task uses up none of the limit although it is the oldest.
    EXPECT_EQ(manager->PruneTasks({.MaxTasks = 2}, at(kNow)), 3);
    EXPECT_EQ(ids(*manager), (std::vector<std::string>{pending, recent, rerun}));
    for (const auto& gone : {running, oldest, old}) {
        EXPECT_FALSE(onDisk(gone)) << gone;
    }
    EXPECT_TRUE(onDisk(recent));
    // Pruning also lowers the counters: the task loaded as failed and one completed task are gone.
    EXPECT_EQ(manager->Stats().Count("failed"), 1);
    EXPECT_EQ(manager->Stats().Count("completed"), 1);
    EXPECT_EQ(manager->Stats().Count("pending"), 1);

    // Nothing more to do: the same limits prune nothing.
    EXPECT_EQ(manager->PruneTasks({.MaxTasks = 2}, at(kNow)), 0);
    // A restart loads what is left.
    EXPECT_EQ(ids(*load()), ids(*manager));
}

// Default limits switch both rules off. When both are set, a task goes as soon as either rule
// rejects it.
TEST_F(RetentionTest, AgeAndCountTogetherAndOff) {
    const auto a = stored("completed", kNow - 10 * kDay);
    const auto b = stored("completed", kNow - 5 * kDay);
    const auto c = stored("completed", kNow - 2 * kDay);
    const auto d = stored("completed", kNow - 1 * kDay);
    auto manager = load();
    EXPECT_EQ(manager->PruneTasks({}, at(kNow)), 0); // both limits off
    // Age takes a; the count of 3 would keep b, c, d; the age of 3 days b too.
    EXPECT_EQ(manager->PruneTasks({.MaxTasks = 3, .MaxAge = 3 * 24h}, at(kNow)), 2);
    EXPECT_EQ(ids(*manager), (std::vector<std::string>{c, d}));
    EXPECT_FALSE(onDisk(a));
    EXPECT_FALSE(onDisk(b));
}

TEST_F(RetentionTest, AStopRequestEndsThePruningBetweenTwoTasks) {
    for (int i = 0; i < 5; ++i) {
        stored("completed", kNow - (10 + i) * kDay);
    }
    auto manager = load();
    auto [stop, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before pruning begins, so the request is seen ahead of the first deletion. Without
    // it, 4 of the 5 tasks would go.
    cancel();
    EXPECT_EQ(manager->PruneTasks({.MaxTasks = 1}, at(kNow), stop), 0);
    EXPECT_EQ(ids(*manager).size(), 5U);
}

// A store that, while it deletes a task's files, asks the manager for its
// listing from another thread, as an API request would.
class ListingWhileDeleting : public dorvane::testing::FakeStorage {
public:
    // Runs on the pruning thread in the middle of a deletion. If that thread held the table lock
    // here, the listing could not finish and the wait below would run out, setting blocked.
    base::Status DeleteTask(const std::string& taskID) override {
        // The launch policy demands a real second thread; a deferred call would not become ready
        // in wait_for and would look blocked.
        auto listing = std::async(std::launch::async, [this] {
            auto listed = manager->ListTasks({});
            return listed ? listed->size() : 0;
        });
        if (listing.wait_for(5s) == std::future_status::ready) {
            seen.push_back(listing.get());
        } else {
            blocked = true;
        }
        return FakeStorage::DeleteTask(taskID);
    }

    // Not owned. It is set after the manager is built, since the manager needs the store first,
    // and it must be set before any task is deleted.
    TaskManagerImpl* manager = nullptr;
    std::vector<std::size_t> seen;
    bool blocked = false;
};

// The table lock is taken once per deleted task, never across the file
// work: requests are answered while a large pruning deletes files, and each
// sees the table shrink one task at a time.
TEST(RetentionLockTest, RequestsAreAnsweredWhileFilesAreDeleted) {
    auto store = std::make_shared<ListingWhileDeleting>();
    for (int i = 0; i < 6; ++i) {
        models::Task task;
        task.ID = "t" + std::to_string(i);
        task.Status = "completed";
        // One second apart, so t0 is the oldest and which tasks survive is fixed.
        task.CreatedAt = at(kNow - 100 + i);
        store->Tasks[task.ID] = task;
    }
    auto manager = NewTaskManager(nullptr, nullptr, store);
    ASSERT_TRUE(manager);
    store->manager = manager->get();
    EXPECT_EQ((*manager)->PruneTasks({.MaxTasks = 2}, at(kNow)), 4);
    EXPECT_FALSE(store->blocked);
    // The first listing already shows 5 of the 6 tasks: a task leaves the table before its files
    // are deleted, so a request does not list a task whose files are going. Four deletions then
    // leave 2.
    EXPECT_EQ(store->seen, (std::vector<std::size_t>{5, 4, 3, 2}));
    EXPECT_FALSE(store->Tasks.contains("t0"));
    EXPECT_TRUE(store->Tasks.contains("t5"));
}

} // namespace
} // namespace dorvane::task
