/*
 * Checks that task summaries served through the on-disk task index agree with the task records,
 * and that the index's byte format is either read back whole or refused. One test encodes two
 * hand-made entries, decodes them and then damages the bytes. The parameterized test fills a tree,
 * closes the storage, lets a Drift case alter the closed tree, and compares the summaries of a
 * newly opened storage with summaries made from the records themselves.
 */
#include "models/codec.hpp"
#include "storage/task_index.hpp"
#include "storage_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

namespace dorvane::storage {
namespace {

namespace fs = std::filesystem;

// The minute fills one digit of the timestamp and must stay within 0 to 9: 5 gives 10:05:00+02:00.
// It also decides the scenario (even minutes get one) and the queue number of a pending task.
models::Task makeTask(const std::string& id, const std::string& status, int minute) {
    models::Task task;
    task.ID = id;
    task.Status = status;
    task.ScenarioID = minute % 2 == 0 ? "stack-1" : "";
    task.CreatedAt = *base::ParseRFC3339("2026-03-01T10:0" + std::to_string(minute) + ":00+02:00");
    models::PluginExecution step;
    step.Name = "web";
    step.Status = status == "completed" ? "completed" : "pending";
    if (status == "completed") {
        step.EndTime = task.CreatedAt.Add(std::chrono::minutes{30});
    }
    task.PluginExecutions.push_back(step);
    if (status == "pending") {
        task.QueueSeq = minute;
    }
    return task;
}

std::vector<TaskSummary> sortedByID(std::vector<TaskSummary> summaries) {
    std::ranges::sort(summaries, {}, &TaskSummary::ID);
    return summaries;
}

// Truncates an existing file in place, so it stays the same file. The temporary stream closes at
// the end of the statement, before the caller goes on.
void writeFile(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(TaskIndexFile, KeepsEveryFieldAndRefusesAnythingButAWholeIndex) {
    // Declared out of ID order but encoded below as a1, b2, because ascending IDs are part of the
    // format. The stamps include a negative number and one of 19 digits, which a narrower or
    // unsigned field would lose.
    const TaskIndexEntry b2{Summarize(makeTask("b2", "pending", 2)), {8, 99, -1}};
    const TaskIndexEntry a1{Summarize(makeTask("a1", "completed", 1)),
                            {7, 120, 1'700'000'000'123'456'789}};
    const std::string a1Bytes = EncodeTaskIndexEntry(a1);
    const std::string b2Bytes = EncodeTaskIndexEntry(b2);
    EXPECT_EQ(TaskIndexEntryID(b2Bytes), "b2");
    const std::vector<std::string_view> entries = {a1Bytes, b2Bytes};
    std::vector<std::string_view> placed;
    const std::string data = EncodeTaskIndex(entries, &placed);
    EXPECT_EQ(placed, entries);
    std::vector<std::string_view> encoded;
    auto decoded = DecodeTaskIndex(data, &encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(encoded, entries);
    ASSERT_EQ(decoded->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& want = i == 0 ? a1 : b2;
        const auto& back = (*decoded)[i];
        EXPECT_EQ(back.Summary, want.Summary) << i;
        EXPECT_EQ(back.Summary.CreatedAt.offset, 7200) << i;
        EXPECT_EQ(back.Stamp, want.Stamp) << i;
    }
    EXPECT_EQ((*decoded)[0].Summary.LastActivity,
              a1.Summary.CreatedAt.Add(std::chrono::minutes{30}));
    EXPECT_EQ((*decoded)[1].Summary.QueueSeq, 2);

    // Any damage is caught: the checksum covers every byte before it.
    auto flipped = [&](std::size_t at) {
        std::string bad = data;
        bad[at] = static_cast<char>(bad[at] ^ 0x20);
        return bad;
    };
    // The flips hit the first byte, the middle, and the last byte, which belongs to the checksum
    // itself. The pair b2, a1 comes straight from the encoder and is wrong only in its order.
    for (const std::string& bad : {std::string(),
                                   data.substr(0, data.size() / 2),
                                   data.substr(0, data.size() - 1),
                                   data + "x",
                                   flipped(0),
                                   flipped(data.size() / 2),
                                   flipped(data.size() - 1),
                                   EncodeTaskIndex(std::vector<std::string_view>{b2Bytes, a1Bytes}),
                                   std::string(R"({"tasks": []})")}) {
        EXPECT_FALSE(DecodeTaskIndex(bad)) << bad.size();
    }
}

// What happened to the tree behind the index's back (an older server, a
// crash before the index was written, a hand edit), with the summaries of
// tasks t1..t4 stored before.
struct Drift {
    std::string name;
    // Runs while no storage has the tree open.
    std::function<void(const fs::path& base)> change;
};

class TaskIndexDrift : public StorageTest, public ::testing::WithParamInterface<Drift> {};

TEST_P(TaskIndexDrift, SummariesMatchTheRecordsWhateverHappenedToTheIndex) {
    const char* statuses[] = {"completed", "failed", "pending", "completed"};
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(storage->SaveTask(makeTask("t" + std::to_string(i), statuses[i - 1], i)));
    }
    ASSERT_TRUE(storage->ListTaskSummaries());
    // Saved and deleted after the start: the index follows them.
    ASSERT_TRUE(storage->SaveTask(makeTask("t5", "completed", 5)));
    ASSERT_TRUE(storage->SaveTask(makeTask("t4", "failed", 4)));
    ASSERT_TRUE(storage->SaveTask(makeTask("t6", "completed", 6)));
    ASSERT_TRUE(storage->DeleteTask("t6"));
    // Destroying the storage has to leave an index file behind, since the changes below work on
    // it.
    storage.reset();
    ASSERT_TRUE(fs::exists(baseDir / "task-index"));

    GetParam().change(baseDir);

    auto made = NewFileStorage(baseDir.string());
    ASSERT_TRUE(made);
    auto summaries = (*made)->ListTaskSummaries();
    ASSERT_TRUE(summaries) << summaries.error().message();
    // A fresh decoding of every record says the same.
    auto records = (*made)->ListTasks({});
    ASSERT_TRUE(records);
    std::vector<TaskSummary> fresh;
    for (const auto& task : *records) {
        fresh.push_back(Summarize(task));
    }
    EXPECT_EQ(sortedByID(*summaries), sortedByID(fresh));

    // The settled index is written, and the next start reads no record
    // again but the one that cannot be read.
    made->reset();
    // Drops the lines of the first start, so the loop below sees those of the second alone.
    recorder->Clear();
    auto again = NewFileStorage(baseDir.string());
    ASSERT_TRUE(again);
    auto next = (*again)->ListTaskSummaries();
    ASSERT_TRUE(next);
    EXPECT_EQ(sortedByID(*next), sortedByID(fresh));
    // The line is accepted only with exactly one record read, as after RecordUnreadable, where t1
    // to t4 come from the index. A start that reads no record must not log it, since a count of 0
    // would fail here.
    for (const auto& line : Logged("Task index settled against the task records")) {
        EXPECT_EQ(line["from_index"], fresh.size());
        EXPECT_EQ(line["read"], 1);
    }
}

const Drift kDrifts[] = {
    {"Nothing", [](const fs::path&) {}},
    {"IndexMissing", [](const fs::path& base) { fs::remove(base / "task-index"); }},
    {"IndexDamaged",
     [](const fs::path& base) {
         // Opening for reading and writing keeps the content, where an output-only stream would
         // truncate it. One byte at offset 40 is replaced and the size stays.
         std::fstream f(base / "task-index", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(40);
         f.put('#');
     }},
    {"IndexCutShort", [](const fs::path& base) { fs::resize_file(base / "task-index", 50); }},
    {"IndexOfAnotherVersion",
     [](const fs::path& base) {
         // A whole index, checksum included, that says it is of version 2.
         auto data = *base::ReadFile(base / "task-index");
         const std::uint32_t version = 2;
         // The version follows the 19 bytes of the opening text line, in the machine's own byte
         // order.
         std::memcpy(data.data() + std::strlen("dorvane task index\n"), &version, sizeof(version));
         // Recomputes the checksum, 64-bit FNV-1a, after the version is patched; with the old one
         // the file would count as damaged and the version would go untested. The condition i + 8
         // < size avoids the unsigned wraparound of size - 8 on short data. For 100 bytes, 0 to 91
         // are hashed and the result goes to 92 to 99.
         std::uint64_t hash = 14695981039346656037ULL;
         for (std::size_t i = 0; i + 8 < data.size(); ++i) {
             hash = (hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ULL;
         }
         std::memcpy(data.data() + data.size() - 8, &hash, sizeof(hash));
         writeFile(base / "task-index", data);
     }},
    {"TaskAddedBehindItsBack",
     [](const fs::path& base) {
         // The index has no entry for t7, so only the task directories can reveal it.
         writeFile(base / "tasks" / "t7" / "task.json",
                   models::ToJSON(makeTask("t7", "completed", 7), base::json::Style::Indented));
     }},
    {"TaskDeletedBehindItsBack", [](const fs::path& base) { fs::remove_all(base / "tasks/t2"); }},
    {"RecordChangedInPlace",
     [](const fs::path& base) {
         // Same file, new content: a hand edit rather than a replacement.
         auto changed = makeTask("t1", "failed", 1);
         changed.ScenarioID = "edited";
         writeFile(base / "tasks" / "t1" / "task.json",
                   models::ToJSON(changed, base::json::Style::Indented));
     }},
    {"RecordReplaced",
     [](const fs::path& base) {
         // Written beside the record and renamed over it, so task.json becomes a different file,
         // where the case above keeps the same one.
         const fs::path record = base / "tasks" / "t3" / "task.json";
         writeFile(record.string() + ".new",
                   models::ToJSON(makeTask("t3", "cancelled", 3), base::json::Style::Indented));
         fs::rename(record.string() + ".new", record);
     }},
    {"RecordUnreadable",
     [](const fs::path& base) { writeFile(base / "tasks" / "t5" / "task.json", "{\"id\": "); }},
};

INSTANTIATE_TEST_SUITE_P(Tree, TaskIndexDrift, ::testing::ValuesIn(kDrifts), [](const auto& param) {
    return param.param.name;
});

} // namespace
} // namespace dorvane::storage
