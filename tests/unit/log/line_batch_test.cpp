/*
 * Checks that log lines are gathered while a LineBatch is open and reach their destinations in
 * joined writes. WriteLine finds the open batch through LineBatch::Current and queues there, or
 * writes at once if there is none. LogRecorder keeps each write separate, so the tests can tell
 * one joined write from several small ones.
 */
#include "log/line_batch.hpp"
#include "support/log_recorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace dorvane::log {
namespace {

using dorvane::testing::LogRecorder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LineBatchTest, WithoutABatchEachLineIsWrittenAtOnce) {
    auto out = std::make_shared<LogRecorder>();
    // The test means nothing if a batch is still open, so that is ruled out first.
    ASSERT_EQ(LineBatch::Current(), nullptr);
    WriteLine(out, "one\n");
    WriteLine(out, "two\n");
    EXPECT_THAT(out->Writes(), ElementsAre("one\n", "two\n"));
}

TEST(LineBatchTest, GathersLinesPerDestinationUntilItCloses) {
    auto first = std::make_shared<LogRecorder>();
    auto second = std::make_shared<LogRecorder>();
    {
        LineBatch batch;
        EXPECT_EQ(LineBatch::Current(), &batch);
        WriteLine(first, "a1\n");
        WriteLine(second, "b1\n");
        WriteLine(first, "a2\n");
        EXPECT_THAT(first->Writes(), IsEmpty());
        EXPECT_THAT(second->Writes(), IsEmpty());
    }
    EXPECT_EQ(LineBatch::Current(), nullptr);
    // Lines for one destination are joined in order into a single write, even though a line for
    // the other one came between them.
    EXPECT_THAT(first->Writes(), ElementsAre("a1\na2\n"));
    EXPECT_THAT(second->Writes(), ElementsAre("b1\n"));
}

TEST(LineBatchTest, FlushWritesWhatIsQueuedAndTheBatchGoesOn) {
    auto out = std::make_shared<LogRecorder>();
    LineBatch batch;
    WriteLine(out, "x\n");
    batch.Flush();
    batch.Flush(); // nothing left: no empty write
    WriteLine(out, "y\n");
    EXPECT_THAT(out->Writes(), ElementsAre("x\n"));
    batch.Flush();
    EXPECT_THAT(out->Writes(), ElementsAre("x\n", "y\n"));
}

TEST(LineBatchTest, WritesNoMoreThanTheLimitAtOnceAndNeverSplitsALine) {
    auto out = std::make_shared<LogRecorder>();
    const std::string line(1500, 'l');
    const std::string longLine(LineBatch::kMaxBytes + 10, 'L');
    {
        LineBatch batch;
        for (int i = 0; i < 5; ++i) {
            WriteLine(out, line);
        }
        WriteLine(out, longLine);
    }
    // Two lines of 1500 bytes fit into one write and three do not, so five lines give 3000, 3000
    // and 1500 bytes. The long line exceeds the limit on its own and is written whole, by itself.
    EXPECT_THAT(out->Writes(), ElementsAre(line + line, line + line, line, longLine));
}

TEST(LineBatchTest, NestedBatchesFlushInnermostFirst) {
    auto out = std::make_shared<LogRecorder>();
    {
        LineBatch outer;
        WriteLine(out, "outer\n");
        {
            LineBatch inner;
            EXPECT_EQ(LineBatch::Current(), &inner);
            WriteLine(out, "inner\n");
        }
        EXPECT_EQ(LineBatch::Current(), &outer);
        // The inner batch writes on closing while the outer one still holds its line, so nested
        // batches can change the order of lines.
        EXPECT_THAT(out->Writes(), ElementsAre("inner\n"));
    }
    EXPECT_THAT(out->Writes(), ElementsAre("inner\n", "outer\n"));
}

TEST(LineBatchTest, AFailingDestinationDoesNotStopTheOthers) {
    auto broken = std::make_shared<LogRecorder>();
    // Makes writes to this recorder fail; the failure must neither escape from the closing batch
    // nor cost the other destination its line.
    broken->failWith = "disk full";
    auto out = std::make_shared<LogRecorder>();
    {
        LineBatch batch;
        WriteLine(broken, "lost\n");
        WriteLine(out, "kept\n");
    }
    EXPECT_THAT(out->Writes(), ElementsAre("kept\n"));
}

} // namespace
} // namespace dorvane::log
