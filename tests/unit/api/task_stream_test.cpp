// The task stream hub over real files in a temporary storage tree, with a
// scripted task record and sinks that keep what they are sent.

#include "api/task_stream.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace dorvane::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for a client's connection. The hub sends from its own thread while the test polls, so
// each access to the text and the closed flag takes the mutex.
class RecordingSink final : public http::StreamSink {
public:
    bool Send(std::string_view data) override {
        std::lock_guard lock(mu);
        // Refusing after Close freezes the text, so a test that has seen Closed() reads a final
        // transcript.
        if (closed) {
            return false;
        }
        text.append(data);
        return true;
    }
    void Close() override {
        std::lock_guard lock(mu);
        closed = true;
    }
    bool Closed() const override {
        std::lock_guard lock(mu);
        return closed;
    }
    // Reports nothing waiting, so the sink looks like a client that keeps up whatever it is sent.
    std::size_t Backlog() const override { return 0; }

    // Returns a copy made under the lock; a reference could change while the test searches it.
    std::string Text() const {
        std::lock_guard lock(mu);
        return text;
    }

private:
    mutable std::mutex mu;
    std::string text;
    bool closed = false;
};

// Polls a condition that another thread will make true, every 5 ms for about 5 s. The condition is
// tried before the clock is looked at, so one that already holds returns at once, and it is tried
// once more after the last sleep. A timeout gives false, which the caller's assertion reports.
template <class Pred> bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs a hub with a 5 ms interval over a task record that the test edits. The hub asks for the
// record through a callback, so a test changes the status with setStatus and the output with
// append, then waits for the sinks to show it.
class TaskStreamHubTest : public ::testing::Test {
protected:
    TaskStreamHubTest() {
        setStatus("running", "running");
        hub = std::make_unique<TaskStreamHub>(
            [this](const std::string& id) -> base::Result<models::Task> {
                std::lock_guard lock(mu);
                // Any other id fails like a deleted task, which is how a test gets a stream whose
                // task is gone.
                if (id != "t1") {
                    return base::Error("task not found");
                }
                return task;
            },
            dir.path(),
            5ms);
    }

    // Rewrites the record as a whole under the lock that the callback takes, so the hub sees
    // either the old pair of statuses or the new one, not a mix.
    void setStatus(const std::string& taskStatus, const std::string& stepStatus) {
        std::lock_guard lock(mu);
        task.ID = "t1";
        task.Status = taskStatus;
        // Cuts the record back to one step, so a test that needs two has to fill in the record
        // itself.
        task.PluginExecutions.resize(1);
        task.PluginExecutions[0].Name = "web";
        task.PluginExecutions[0].Status = stepStatus;
    }

    void append(std::string_view file, std::string_view text) {
        // The file is closed on return, which flushes the text, so the hub can read it as soon as
        // append is done.
        std::ofstream out(dir / ("tasks/t1/output/" + std::string(file)), std::ios::app);
        out << text;
    }

    // Without an argument the position is zero throughout, which asks for the output from its
    // beginning.
    std::shared_ptr<RecordingSink> subscribe(StreamPosition from = {}) {
        auto sink = std::make_shared<RecordingSink>();
        hub->Subscribe("t1", from, sink);
        return sink;
    }

    testing::TempDir dir;
    std::mutex mu;
    models::Task task;
    // Declared last and so destroyed first: the callback uses the mutex and the task, and the hub
    // reads below the directory, so all three must outlive it.
    std::unique_ptr<TaskStreamHub> hub;
};

TEST_F(TaskStreamHubTest, NewOutputIsReadOnceForEverySubscriberAndTheStreamsEnd) {
    dir.Write("tasks/t1/output/0.log", "");
    auto first = subscribe();
    auto second = subscribe();
    // Both sinks must have had their first status before the counter is read; otherwise reads made
    // while joining would be counted with those for the new output.
    ASSERT_TRUE(eventually([&] {
        return first->Text().find("event: status") != std::string::npos &&
               second->Text().find("event: status") != std::string::npos;
    }));
    const auto readsBefore = hub->FileReads();
    append("0.log", "hello\nwor");
    // The id is step, output offset, events offset. "hello\nwor" is 9 bytes, so the piece ends at
    // 0:9:0, and its unfinished last line is sent as it stands.
    const std::string chunk = "event: output\nid: 0:9:0\ndata: hello\ndata: wor\n\n";
    ASSERT_TRUE(eventually([&] {
        return first->Text().find(chunk) != std::string::npos &&
               second->Text().find(chunk) != std::string::npos;
    })) << first->Text();
    EXPECT_EQ(hub->FileReads() - readsBefore, 1U) << "one read for both subscribers";

    // Three more bytes bring the offset to 12. The closing newline shows up as an empty data line,
    // so a client that joins the lines with newlines gets the exact bytes back.
    append("0.log", "ld\n");
    setStatus("completed", "completed");
    ASSERT_TRUE(eventually([&] { return first->Closed() && second->Closed(); }));
    for (const auto& sink : {first, second}) {
        const std::string text = sink->Text();
        EXPECT_THAT(text, HasSubstr("event: output\nid: 0:12:0\ndata: ld\ndata: \n\n"));
        // The last output comes before the new status, and `end` is last.
        EXPECT_LT(text.find("id: 0:12:0"), text.rfind("event: status"));
        EXPECT_THAT(text, ::testing::EndsWith("\n\n"));
        EXPECT_LT(text.rfind("event: status"), text.rfind("event: end\ndata: {"));
    }
    // A finished task must not leave its feed behind once the subscribers are closed.
    EXPECT_TRUE(eventually([&] { return hub->Feeds() == 0; }));
}

TEST_F(TaskStreamHubTest, ASubscriberFromAnOffsetGetsTheRestOnceAndHostLines) {
    dir.Write("tasks/t1/output/0.log", "hello\nworld\n");
    dir.Write("tasks/t1/output/0.events",
              "{\"event\":\"task_start\",\"time\":\"t\",\"play\":\"p\",\"task\":\"x\"}\n"
              "not json\n"
              "{\"event\":\"host_result\",\"host\":\"web1\",\"status\":\"ok\"}\n"
              "{\"event\":\"host_result\",\"host\":\"web2\"");
    setStatus("running", "running");
    // Six bytes are "hello\n", already seen by this client, so only "world\n" is due and the
    // offset ends at 12.
    auto late = subscribe(StreamPosition{0, 6, 0});
    ASSERT_TRUE(eventually([&] { return late->Text().find("event: host") != std::string::npos; }));
    // Six more intervals, time enough for a wrong extra event to arrive before the text is
    // examined.
    std::this_thread::sleep_for(30ms);
    const std::string text = late->Text();
    EXPECT_THAT(text, HasSubstr("event: output\nid: 0:12:0\ndata: world\ndata: \n\n"));
    EXPECT_THAT(text, Not(HasSubstr("hello")));
    // The events offset counts the lines that are passed over too: 56 bytes for task_start, 9 for
    // "not json" and 52 for web1 make 117. The unfinished web2 line is left out of it, so a client
    // resuming here still gets that line.
    EXPECT_THAT(text,
                HasSubstr("event: host\nid: 0:12:117\ndata: "
                          "{\"event\":\"host_result\",\"host\":\"web1\",\"status\":\"ok\"}\n\n"));
    EXPECT_THAT(text, Not(HasSubstr("web2"))) << "a line without its end is not complete";

    // The rest of the unfinished line completes it.
    append("0.events", "}\n");
    ASSERT_TRUE(eventually([&] { return late->Text().find("web2") != std::string::npos; }));
    // The first and the last match are at the same place, so web1 was sent exactly once.
    EXPECT_EQ(late->Text().find("web1"), late->Text().rfind("web1")) << "nothing twice";
}

TEST_F(TaskStreamHubTest, LaterStepsFollowAndADeletedTaskEndsTheStream) {
    {
        // Edited by hand because setStatus knows one step only. The lock is needed as the hub is
        // already running.
        std::lock_guard lock(mu);
        task.PluginExecutions.resize(2);
        task.PluginExecutions[0].Status = "completed";
        task.PluginExecutions[1].Status = "running";
    }
    dir.Write("tasks/t1/output/0.log", "one\n");
    dir.Write("tasks/t1/output/1.log", "two\n");
    auto sink = subscribe();
    // Step 1 at offset 4 is the end of "two\n"; once it is there, the output of step 0 must
    // already stand before it.
    ASSERT_TRUE(eventually([&] { return sink->Text().find("id: 1:4:0") != std::string::npos; }));
    EXPECT_LT(sink->Text().find("id: 0:4:0"), sink->Text().find("id: 1:4:0"));

    // A task that is gone: the stream is closed at the first look.
    auto other = std::make_shared<RecordingSink>();
    hub->Subscribe("gone", {}, other);
    ASSERT_TRUE(eventually([&] { return other->Closed(); }));
    // Closed without a word: not even an end event is sent for a task that cannot be looked up.
    EXPECT_EQ(other->Text(), "");
}

TEST_F(TaskStreamHubTest, EverySubscriberUpToDateQueuesTheSamePiece) {
    // A sink that keeps which pieces it was handed by reference.
    class PieceSink final : public http::StreamSink {
    public:
        // Takes plain sends without keeping them, so output that came this way would leave the
        // list empty and the test would fail by timeout.
        bool Send(std::string_view) override { return true; }
        bool SendShared(const std::shared_ptr<const std::string>& piece) override {
            std::lock_guard lock(mu);
            // Only output pieces are kept; a status event before them would otherwise be the front
            // element compared below.
            if (piece->find("event: output") != std::string::npos) {
                outputs.push_back(piece);
            }
            return true;
        }
        void Close() override {}
        bool Closed() const override { return false; }
        std::size_t Backlog() const override { return 0; }
        std::vector<std::shared_ptr<const std::string>> Outputs() const {
            std::lock_guard lock(mu);
            return outputs;
        }

    private:
        mutable std::mutex mu;
        std::vector<std::shared_ptr<const std::string>> outputs;
    };
    dir.Write("tasks/t1/output/0.log", "");
    std::vector<std::shared_ptr<PieceSink>> sinks;
    for (int i = 0; i < 3; ++i) {
        sinks.push_back(std::make_shared<PieceSink>());
        hub->Subscribe("t1", {}, sinks.back());
    }
    std::this_thread::sleep_for(30ms); // all three joined
    append("0.log", "line\n");
    ASSERT_TRUE(eventually([&] {
        return std::ranges::all_of(sinks, [](const auto& s) { return !s->Outputs().empty(); });
    }));
    for (const auto& sink : sinks) {
        // Compares addresses, not contents: three equal copies of the text would fail here.
        EXPECT_EQ(sink->Outputs().front().get(), sinks.front()->Outputs().front().get())
            << "one piece, built once, for every subscriber";
    }
}

// With an interval of an hour, nothing after the first look can come from the timer within the 5 s
// that eventually waits. A closed sink therefore shows that the poke caused the second look.
TEST_F(TaskStreamHubTest, APokeBringsAChangeWithoutWaitingForTheInterval) {
    TaskStreamHub slow(
        [this](const std::string&) -> base::Result<models::Task> {
            std::lock_guard lock(mu);
            return task;
        },
        dir.path(),
        std::chrono::hours{1});
    auto sink = std::make_shared<RecordingSink>();
    slow.Subscribe("t1", {}, sink);
    ASSERT_TRUE(eventually([&] { return sink->Text().find("event: status") != std::string::npos; }))
        << "the first look is at once";
    setStatus("completed", "completed");
    slow.Poke();
    EXPECT_TRUE(eventually([&] { return sink->Closed(); })) << "not an hour later";
    EXPECT_THAT(sink->Text(), HasSubstr("event: end"));
}

// The hub also gets a version callback here. Looks go on every 5 ms for the files, but the record
// is fetched again only after the version has changed, so the number of lookups shows whether it
// was spared.
TEST_F(TaskStreamHubTest, TheRecordIsReadAgainOnlyWhenTheTableVersionMoves) {
    // Atomic because the callbacks run on the hub's thread while the test reads the count and
    // raises the version.
    std::atomic<int> lookups{0};
    std::atomic<std::uint64_t> version{1};
    TaskStreamHub versioned(
        [&](const std::string&) -> base::Result<models::Task> {
            ++lookups;
            std::lock_guard lock(mu);
            return task;
        },
        dir.path(),
        5ms,
        [&]() -> std::optional<std::uint64_t> { return version.load(); });
    dir.Write("tasks/t1/output/0.log", "");
    auto sink = std::make_shared<RecordingSink>();
    versioned.Subscribe("t1", {}, sink);
    ASSERT_TRUE(
        eventually([&] { return sink->Text().find("event: status") != std::string::npos; }));
    append("0.log", "line\n");
    ASSERT_TRUE(eventually([&] { return sink->Text().find("data: line") != std::string::npos; }))
        << "output comes without a new read of the record";
    EXPECT_EQ(lookups.load(), 1);

    setStatus("completed", "completed");
    // Six intervals in which the hub could notice the new status, were it to read the record
    // without being told.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(sink->Closed()) << "the version did not move";
    ++version;
    EXPECT_TRUE(eventually([&] { return sink->Closed(); }));
    EXPECT_THAT(sink->Text(), HasSubstr("event: end"));
}

TEST(NextLook, GrowsWithTheSendsOfALookUpToSixIntervals) {
    using std::chrono::milliseconds;
    // The values fit one interval for each full 16 sends, held between one and six: 31 gives one,
    // 32 gives two, 50 holds three and gives 60 ms, and from 96 on the wait stays at 120 ms.
    const std::pair<std::size_t, milliseconds> cases[] = {
        {0, 20ms}, {1, 20ms}, {31, 20ms}, {32, 40ms}, {50, 60ms}, {100, 120ms}, {100000, 120ms}};
    for (const auto& [sent, wait] : cases) {
        EXPECT_EQ(NextLook(20ms, sent), wait) << sent;
    }
}

TEST(PokePacer, ServesABurstAtOnceThenOnePerGap) {
    using namespace std::chrono_literals;
    // A gap of 5 ms with a burst of 4. Serve is given the time of a poke and returns when it is to
    // be served, so the test needs no real clock.
    PokePacer pacer(5ms, 4);
    const auto t0 = PokePacer::Clock::time_point{} + 1h;
    // Six pokes at the same moment: four at once, then one per gap.
    const std::chrono::milliseconds expected[] = {0ms, 0ms, 0ms, 0ms, 5ms, 10ms};
    for (const auto wait : expected) {
        EXPECT_EQ(pacer.Serve(t0) - t0, wait);
    }
    // After a quiet spell that paid the burst off, a poke is served at once again.
    const auto later = t0 + 1s;
    EXPECT_EQ(pacer.Serve(later), later);
    // Pokes that keep coming every millisecond average one per gap.
    PokePacer steady(5ms, 4);
    PokePacer::Clock::time_point last;
    for (int i = 0; i < 100; ++i) {
        last = steady.Serve(t0 + std::chrono::milliseconds(i));
    }
    // The first four pokes cost no wait and the other 96 take 5 ms each, so the last, made at 99
    // ms, is served at 480 ms.
    EXPECT_EQ(last - t0, 5ms * (100 - 4));
}

TEST(EventID, ParsesTwoOrThreeNumbers) {
    // The two-number form leaves the events offset at zero.
    EXPECT_EQ(ParseEventID("1:20"), (StreamPosition{1, 20, 0}));
    EXPECT_EQ(ParseEventID("1:20:7"), (StreamPosition{1, 20, 7}));
    EXPECT_EQ(FormatEventID({2, 5, 9}), "2:5:9");
    // Refused are missing or surplus numbers, signs, letters and blanks; the whole string has to
    // match, so a trailing space is enough to fail.
    for (const char* bad :
         {"", "1", "1:", ":1", "1:2:3:4", "-1:2", "1:+2", "a:b", "1:2 ", "1: 2"}) {
        EXPECT_FALSE(ParseEventID(bad)) << bad;
    }
}

} // namespace
} // namespace dorvane::api
