/*
 * Checks which tasks an admission queue lets start, given a limit on running tasks and,
 * optionally, one running task per host. Submit and Finish return the ids that the call itself
 * started, so each expectation depends on the calls before it. The later tests cover the functions
 * that turn host names, task targets and inventory output into the normalized host lists such a
 * queue compares.
 */
#include "task/admission.hpp"

#include <gtest/gtest.h>

namespace dorvane::task {
namespace {

using Ids = std::vector<std::string>;

TEST(AdmissionQueueTest, SlotsStartTasksInOrderOfTheirSequence) {
    AdmissionQueue q({.maxRunning = 2, .hostExclusive = true});
    EXPECT_EQ(q.Submit("a", 1, {}), Ids{"a"});
    EXPECT_EQ(q.Submit("b", 2, {}), Ids{"b"});
    // Submitted out of order (a restart re-admits by stored sequence): the
    // lower sequence goes first.
    EXPECT_EQ(q.Submit("d", 9, {}), Ids{});
    // Sequence 5 sorts before the 9 already waiting, so c takes position 1 and pushes d to 2.
    EXPECT_EQ(q.Submit("c", 5, {}), Ids{});
    EXPECT_EQ(q.Position("c"), 1);
    EXPECT_EQ(q.Position("d"), 2);
    EXPECT_EQ(q.Position("a"), std::nullopt);
    // Known tasks are left alone.
    EXPECT_EQ(q.Submit("a", 10, {}), Ids{});
    // The new sequence 10 is ignored. Had it replaced 5, d with 9 would start first when a
    // finishes below.
    EXPECT_EQ(q.Submit("c", 10, {}), Ids{});

    EXPECT_EQ(q.Finish("a"), Ids{"c"});
    // An unknown id frees no slot; otherwise d would start here.
    EXPECT_EQ(q.Finish("nobody"), Ids{});
    EXPECT_EQ(q.Finish("b"), Ids{"d"});
    EXPECT_TRUE(q.Queued().empty());
}

// Tasks sharing a host start in order; a task on other hosts passes them.
TEST(AdmissionQueueTest, HostsAreHeldOneRunAtATimeWithoutBlockingUnrelatedTasks) {
    AdmissionQueue q({.maxRunning = 4, .hostExclusive = true});
    EXPECT_EQ(q.Submit("a", 1, {"h1"}), Ids{"a"});
    // A task needs all its hosts at once, and h1 is held by a.
    EXPECT_EQ(q.Submit("b", 2, {"h1", "h2"}), Ids{});
    // h2 is free, but b waits for it ahead of c.
    EXPECT_EQ(q.Submit("c", 3, {"h2"}), Ids{});
    EXPECT_EQ(q.Submit("d", 4, {"h3"}), Ids{"d"});
    EXPECT_EQ(q.Submit("e", 5, {}), Ids{"e"});

    const auto queued = q.Queued();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].id, "b");
    // Only the host that is really in the way is listed; h2 is free for b.
    EXPECT_EQ(queued[0].waitingFor, Ids{"h1"});
    EXPECT_EQ(queued[1].id, "c");
    EXPECT_EQ(queued[1].position, 2);
    // No running task holds h2, but b stands earlier in the queue and claims it.
    EXPECT_EQ(queued[1].waitingFor, Ids{"h2"});

    // Freeing h3 helps nobody, as b still lacks h1 and c is still behind b.
    EXPECT_EQ(q.Finish("d"), Ids{});
    EXPECT_EQ(q.Finish("a"), Ids{"b"});
    EXPECT_EQ(q.Finish("b"), Ids{"c"});
}

// The single slot is checked as well as the hosts, so c waits although h2 is free.
TEST(AdmissionQueueTest, AFullHouseStopsEvenTasksOnFreeHosts) {
    AdmissionQueue q({.maxRunning = 1, .hostExclusive = true});
    EXPECT_EQ(q.Submit("a", 1, {"h1"}), Ids{"a"});
    EXPECT_EQ(q.Submit("b", 2, {"h1"}), Ids{});
    EXPECT_EQ(q.Submit("c", 3, {"h2"}), Ids{});
    EXPECT_TRUE(q.Queued()[1].waitingFor.empty()); // c waits for a slot only
    // The slot goes to the first waiting task whose hosts are free.
    EXPECT_EQ(q.Finish("a"), Ids{"b"});
    EXPECT_EQ(q.Finish("b"), Ids{"c"});
}

TEST(AdmissionQueueTest, ALeavingTaskFreesTheHostsItWaitedFor) {
    AdmissionQueue q({.maxRunning = 4, .hostExclusive = true});
    q.Submit("a", 1, {"h1"});
    q.Submit("b", 2, {"h1", "h2"});
    q.Submit("c", 3, {"h2"});
    Ids started;
    EXPECT_FALSE(q.Remove("a", started)); // running, not waiting
    // With b gone its claim on h2 ends, so c starts although no running task has finished. Started
    // ids come back through the second argument, because the return value tells whether a waiting
    // task was removed.
    EXPECT_TRUE(q.Remove("b", started));
    EXPECT_EQ(started, Ids{"c"});
    EXPECT_FALSE(q.IsQueued("b"));
    EXPECT_TRUE(q.IsRunning("c"));
}

TEST(AdmissionQueueTest, WithoutHostExclusionOnlyTheLimitCounts) {
    AdmissionQueue q({.maxRunning = 2, .hostExclusive = false});
    EXPECT_EQ(q.Submit("a", 1, {"h1"}), Ids{"a"});
    EXPECT_EQ(q.Submit("b", 2, {"h1"}), Ids{"b"});
    EXPECT_EQ(q.Submit("c", 3, {"h1"}), Ids{});
    EXPECT_TRUE(q.Queued()[0].waitingFor.empty());
    // Hosts are still recorded for running tasks when they no longer hold anything back.
    EXPECT_EQ(q.Running()[0].hosts, Ids{"h1"});
    EXPECT_EQ(q.Finish("b"), Ids{"c"});
}

TEST(HostKeyTest, LocalNamesAreOneHostAndCaseDoesNotCount) {
    for (const char* name : {"localhost", "LocalHost", "127.0.0.1", " ::1 "}) {
        EXPECT_EQ(HostKey(name), "localhost") << name;
    }
    EXPECT_EQ(HostKey("Web-1.Example"), "web-1.example");
    EXPECT_EQ(HostKey("127.0.0.2"), "127.0.0.2");
}

// An empty list means no hosts were named, while nullopt means the value cannot be read as hosts.
TEST(TargetHostsTest, TextAndListsGiveHostsOtherKindsNothing) {
    struct Case {
        base::Value targets;
        std::optional<Ids> hosts;
    };
    // In the second case the names are trimmed, the blank entry is skipped, DB2 becomes db2 and
    // the second web1 is dropped, leaving first-seen order. One number inside an array rejects the
    // whole array.
    const std::vector<Case> cases = {
        {"web1", Ids{"web1"}},
        {" web1, ,DB2,web1,", Ids{"web1", "db2"}},
        {"localhost,127.0.0.1", Ids{"localhost"}},
        {"", Ids{}},
        {base::Value::array({"a", " B "}), Ids{"a", "b"}},
        {base::Value::array({"a", 1}), std::nullopt},
        {5, std::nullopt},
        {base::Value::object({{"a", 1}}), std::nullopt},
        {true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TargetHosts(c.targets), c.hosts) << c.targets.dump();
    }
}

TEST(InventoryHostsTest, ReadsGroupsAndHostVariables) {
    const auto hosts = InventoryHosts(R"({
        "_meta": {"hostvars": {"Web1": {"x": 1}, "only-vars": {}}},
        "all": {"children": ["ungrouped", "db"]},
        "db": {"hosts": ["db1", "127.0.0.1"]},
        "ungrouped": {"hosts": ["web1"]}
    })");
    EXPECT_EQ(hosts, (Ids{"db1", "localhost", "only-vars", "web1"}));
    EXPECT_EQ(InventoryHosts("{}"), Ids{});
    // Starts like a JSON array but does not parse, so it gives nullopt like the real array below,
    // which is not an object.
    EXPECT_EQ(InventoryHosts("[WARNING]: no inventory"), std::nullopt);
    EXPECT_EQ(InventoryHosts("[1, 2]"), std::nullopt);
}

} // namespace
} // namespace dorvane::task
