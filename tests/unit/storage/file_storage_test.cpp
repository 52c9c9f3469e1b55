/*
 * Runs the file-backed storage against a real temporary tree and checks what it returns, what it
 * leaves on disk and what it logs. The fixture supplies the storage, its base directory and a log
 * recorder, and tests often plant or remove files behind the storage's back to provoke a
 * particular failure. Tasks live in one directory each, with their record, configuration, logs and
 * artefacts; scenarios are YAML files in one shared directory, found by file stem, content ID,
 * prefix or name. A missing record, an unreadable one and a corrupt one have to stay
 * distinguishable, and one bad entry must not spoil a listing.
 */
#include "base/files.hpp"
#include "base/hash.hpp"
#include "models/codec.hpp"
#include "storage/file_storage.hpp"
#include "storage_fixture.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dorvane::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTaskA = "0123456789abcdef0123456789abcdef";

// The creation time carries a fraction of a second, so a round trip that dropped it would fail the
// CreatedAt comparison.
models::Task makeTask(std::string id, std::string status = "pending", std::string scenarioID = "") {
    models::Task task;
    task.ID = std::move(id);
    task.Status = std::move(status);
    task.CreatedAt = base::Time{1706706309, 123000000, 0};
    task.ScenarioID = std::move(scenarioID);
    task.Parameters = base::Value::object();
    task.Parameters["replicas"] = 2.0;
    return task;
}

// The first 12 hexadecimal digits of the SHA-256 of the exact bytes. Tests compute the expected ID
// here instead of taking it from the storage.
std::string contentID(std::string_view bytes) {
    return base::Sha256Hex(bytes).substr(0, 12);
}

// A failed read gives an empty string, so a missing file appears as a content mismatch in the
// caller's comparison.
std::string readFile(const fs::path& path) {
    auto text = base::ReadFile(path);
    return text ? *text : std::string();
}

// Writes past the storage, which lets a test plant content that the storage would not produce. A
// failed ASSERT returns from this helper only; the calling test goes on.
void writeFile(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(base::WriteFile(path, content, 0600));
}

// Keeps the order of the listing, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> idsOf(const std::vector<models::Task>& tasks) {
    std::vector<std::string> ids;
    for (const auto& task : tasks) {
        ids.push_back(task.ID);
    }
    return ids;
}

// --- the tree -------------------------------------------------------------

TEST_F(StorageTest, CreatesTheTreeWithPrivateModesAndReusesIt) {
    for (const char* sub :
         {"", "tasks", "template/scenarios", "template/plugins", "cache", "logs"}) {
        EXPECT_EQ(ModeOf(baseDir / sub), 0700u) << sub;
    }
    // A second start over the same tree keeps what is there.
    ASSERT_TRUE(storage->SaveTask(makeTask(std::string(kTaskA))));
    // The first storage object is still alive here, so two of them can be open on the same tree.
    auto again = NewFileStorage(baseDir.string());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE((*again)->GetTask(std::string(kTaskA)));
    EXPECT_EQ((*again)->Paths().TaskPluginsDir("abc"), baseDir / "tasks" / "abc" / "plugins");
    EXPECT_EQ((*again)->Paths().TaskLogsDir("abc"), baseDir / "tasks" / "abc" / "logs");
    // The tree holds nothing else; the runtime directory is not made here.
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(baseDir)) {
        top.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, hence the sort before comparing.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"cache", "logs", "tasks", "template"}));
}

TEST_F(StorageTest, ExpandsTheHomeDirectory) {
    // HOME is changed only while this lambda runs. The checks afterwards still find the temporary
    // home, so "~" has to be expanded during construction and not when a path is asked for. The
    // trailing slash is dropped from the base directory.
    auto made = [&] {
        dorvane::testing::ScopedEnv home("HOME", (dir / "home").string());
        return NewFileStorage("~/.dorvane/server/");
    }();
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ((*made)->Paths().BaseDir(), dir / "home" / ".dorvane" / "server");
    EXPECT_TRUE(fs::is_directory(dir / "home" / ".dorvane" / "server" / "template" / "scenarios"));
}

TEST_F(StorageTest, ReportsTheDirectoryThatCannotBeCreated) {
    writeFile(dir / "plain", "x");
    auto onFile = NewFileStorage((dir / "plain").string());
    ASSERT_FALSE(onFile);
    EXPECT_EQ(onFile.error().message(),
              "failed to create base directory " + (dir / "plain").string() + ": mkdir " +
                  (dir / "plain").string() + ": not a directory");
    ASSERT_EQ(Logged("Failed to create base directory").size(), 1u);

    // Here the base directory itself is fine, as writeFile creates it, and a plain file occupies
    // the place of one subdirectory. That failure has its own message and its own log line, which
    // names the directory.
    writeFile(dir / "other" / "cache", "x");
    auto blocked = NewFileStorage((dir / "other").string());
    ASSERT_FALSE(blocked);
    const std::string cache = (dir / "other" / "cache").string();
    EXPECT_EQ(blocked.error().message(),
              "failed to create directory " + cache + ": mkdir " + cache + ": not a directory");
    auto lines = Logged("Failed to create directory");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["directory"], cache);
    EXPECT_EQ(lines[0]["level"], "error");
}

// --- tasks ----------------------------------------------------------------

TEST_F(StorageTest, SavesTasksAtomicallyAsIndentedJSON) {
    models::Task task = makeTask(std::string(kTaskA));
    ASSERT_TRUE(storage->SaveTask(task));
    const fs::path taskDir = baseDir / "tasks" / kTaskA;
    EXPECT_EQ(ModeOf(taskDir), 0700u);
    EXPECT_EQ(ModeOf(taskDir / "plugins"), 0700u);
    EXPECT_EQ(ModeOf(taskDir / "logs"), 0700u);
    EXPECT_EQ(ModeOf(taskDir / "task.json"), 0600u);
    // The file holds exactly what the codec produces in indented style, with nothing added around
    // it.
    EXPECT_EQ(readFile(taskDir / "task.json"), models::ToJSON(task, base::json::Style::Indented));
    EXPECT_TRUE(readFile(taskDir / "task.json").starts_with("{\n  \"id\": "));

    task.Status = "running";
    ASSERT_TRUE(storage->UpdateTask(task));
    auto got = storage->GetTask(std::string(kTaskA));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Status, "running");
    EXPECT_EQ(got->CreatedAt, task.CreatedAt);
    EXPECT_EQ(got->Parameters, task.Parameters);
    // The record is written to this temporary name and then renamed over the old one. After a
    // successful update nothing may be left under it.
    EXPECT_FALSE(fs::exists(taskDir / "task.json.tmp"));
    EXPECT_TRUE(recorder->JSONLines().empty());
}

TEST_F(StorageTest, GetTaskExplainsMissingUnreadableAndCorruptRecords) {
    auto missing = storage->GetTask(std::string(kTaskA));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "task " + std::string(kTaskA) + " not found");
    EXPECT_TRUE(missing.error().Is<base::NotFound>());
    auto notFound = Logged("Task not found");
    ASSERT_EQ(notFound.size(), 1u);
    EXPECT_EQ(notFound[0]["task_id"], kTaskA);

    // A directory named task.json exists but cannot be read as a file. That must come back as a
    // read error with the path, not as a missing task.
    const fs::path taskJSON = baseDir / "tasks" / "t-dir" / "task.json";
    fs::create_directories(taskJSON);
    auto unreadable = storage->GetTask("t-dir");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(),
              "failed to read task file " + taskJSON.string() + ": read " + taskJSON.string() +
                  ": is a directory");
    ASSERT_EQ(Logged("Failed to read task file").size(), 1u);
    EXPECT_EQ(Logged("Failed to read task file")[0]["task_path"], taskJSON.string());

    // Four ways to be corrupt: empty file, truncated object, an array where an object is needed,
    // and a number where the status needs a string. The recorder is cleared in each round so that
    // exactly one log line can be expected.
    for (const char* content : {"", "{\"id\": \"t-bad\", \"status\": ", "[]", "{\"status\": 7}"}) {
        recorder->Clear();
        writeFile(baseDir / "tasks" / "t-bad" / "task.json", content);
        auto corrupt = storage->GetTask("t-bad");
        ASSERT_FALSE(corrupt) << content;
        EXPECT_TRUE(corrupt.error().message().starts_with("failed to unmarshal task: "))
            << corrupt.error().message();
        EXPECT_EQ(Logged("Failed to unmarshal task").size(), 1u) << content;
    }
}

TEST_F(StorageTest, DeleteTaskRemovesEverythingAndIgnoresUnknownTasks) {
    const std::string id(kTaskA);
    ASSERT_TRUE(storage->SaveTask(makeTask(id)));
    // Configuration, artefact and plugin files fill the task directory first, since removing only
    // the record would leave them behind.
    ASSERT_TRUE(storage->SaveTaskConfig(id, base::Value::object()));
    ASSERT_TRUE(storage->SaveTaskFile(id, "out.txt", "x"));
    writeFile(storage->Paths().TaskPluginsDir(id) / "p-1.0" / "site.yml", "x");
    ASSERT_TRUE(storage->DeleteTask(id));
    EXPECT_FALSE(fs::exists(baseDir / "tasks" / id));
    // Deleting the same task again succeeds, so callers may repeat a delete without checking
    // first.
    EXPECT_TRUE(storage->DeleteTask(id));
    EXPECT_TRUE(recorder->JSONLines().empty());
}

// Identifiers come validated from the API; the storage still refuses those
// that would name a directory other than the task's own.
TEST_F(StorageTest, RefusesTaskIDsThatLeaveTheTaskDirectory) {
    ASSERT_TRUE(storage->SaveTask(makeTask(std::string(kTaskA))));
    // Joined to the tasks directory, "", "." and "../tasks" name that directory itself and ".."
    // names the base directory, so a recursive delete would take other tasks with it. The task
    // saved above is the witness that this did not happen. The last ID needs its explicit length,
    // because a plain literal would end at the NUL and become "a".
    for (const std::string& id :
         std::vector<std::string>{"", ".", "..", "../tasks", "a/b", std::string("a\0b", 3)}) {
        auto deleted = storage->DeleteTask(id);
        ASSERT_FALSE(deleted) << id;
        EXPECT_EQ(deleted.error().message(), "invalid task ID " + base::Quote(id));
        EXPECT_FALSE(storage->GetTask(id));
        EXPECT_FALSE(storage->SaveTask(makeTask(id)));
        EXPECT_FALSE(storage->SaveTaskLog(id, models::LogEntry{}));
        EXPECT_FALSE(storage->ClearTaskLogs(id));
        EXPECT_FALSE(storage->SaveTaskFile(id, "x", "x"));
    }
    EXPECT_TRUE(storage->GetTask(std::string(kTaskA)));
    EXPECT_FALSE(fs::exists(baseDir / "a"));
}

TEST_F(StorageTest, ReportsBothStagesOfAFailedRecordWrite) {
    const std::string id(kTaskA);
    const fs::path target = baseDir / "tasks" / id / "task.json";
    // A directory where the temporary file goes: writing it fails.
    fs::create_directories(baseDir / "tasks" / id / "task.json.tmp");
    auto write = storage->SaveTask(makeTask(id));
    ASSERT_FALSE(write);
    // The failing operation is an unlink: the temporary path is cleared before the new file is
    // written, and a directory there cannot be unlinked.
    EXPECT_EQ(write.error().message(),
              "failed to write temporary file: unlink " + target.string() + ".tmp: is a directory");
    auto writeLines = Logged("Failed to write temporary file");
    ASSERT_EQ(writeLines.size(), 1u);
    EXPECT_EQ(writeLines[0]["file_path"], target.string());
    EXPECT_EQ(writeLines[0]["temp_file"], target.string() + ".tmp");
    // The obstacle has to go, or the next save would fail in the first stage again and never reach
    // the rename.
    fs::remove(baseDir / "tasks" / id / "task.json.tmp");

    // A non-empty directory where the record goes: the rename fails, and the
    // temporary file does not stay behind.
    fs::create_directories(target / "keep");
    auto rename = storage->SaveTask(makeTask(id));
    ASSERT_FALSE(rename);
    EXPECT_EQ(rename.error().message(),
              "failed to rename temporary file: rename " + target.string() +
                  ".tmp: is a directory");
    EXPECT_EQ(Logged("Failed to rename temporary file").size(), 1u);
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST_F(StorageTest, RefusesToWriteNumbersWithoutJSONForm) {
    models::Task task = makeTask(std::string(kTaskA));
    // JSON has no way to write NaN or infinity. The task is turned into text before its record is
    // written, so no task.json exists after the failure.
    task.Parameters["ratio"] = std::nan("");
    auto saved = storage->SaveTask(task);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "failed to marshal task: json: unsupported value: NaN");
    EXPECT_EQ(Logged("Failed to marshal task").size(), 1u);
    EXPECT_FALSE(fs::exists(baseDir / "tasks" / kTaskA / "task.json"));

    // HUGE_VAL is positive infinity on IEEE platforms, so this value is reported as "-Inf".
    base::Value config = {{"limit", -HUGE_VAL}};
    auto savedConfig = storage->SaveTaskConfig(std::string(kTaskA), config);
    ASSERT_FALSE(savedConfig);
    EXPECT_EQ(savedConfig.error().message(),
              "failed to marshal task config: json: unsupported value: -Inf");
}

// Shares one populated tasks directory among the listing, filtering and paging tests. Its expected
// results depend on the exact statuses and scenario IDs set here, so a change to the data needs a
// matching change in those tests.
class ListTasksTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        // Five tasks t1..t5 in name order, plus entries that are not tasks.
        const char* statuses[] = {"completed", "failed", "completed", "running", "completed"};
        // Even numbers belong to "sc1": t2 is failed and t4 is running. The completed tasks t1, t3
        // and t5 have no scenario.
        for (int i = 1; i <= 5; ++i) {
            ASSERT_TRUE(storage->SaveTask(
                makeTask("t" + std::to_string(i), statuses[i - 1], i % 2 == 0 ? "sc1" : "")));
        }
        // The bad entries sort before and between the good ones, so a listing that stopped at the
        // first problem would lose later tasks.
        fs::create_directories(baseDir / "tasks" / "t0-empty");
        writeFile(baseDir / "tasks" / "t2-corrupt" / "task.json", "{\"id\": \"t2-corrupt\"");
        writeFile(baseDir / "tasks" / "t3-empty-file" / "task.json", "");
        writeFile(baseDir / "tasks" / "stray.json", "{}");
        // Drops whatever setup logged, as the tests compare the complete list of messages.
        recorder->Clear();
    }
};

TEST_F(ListTasksTest, SkipsWhatIsNotATaskWithoutHidingTheRest) {
    auto all = storage->ListTasks({});
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(idsOf(*all), (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5"}));
    // The three lines belong to t0-empty, t2-corrupt and t3-empty-file, in name order. The plain
    // file stray.json is passed over without a message.
    EXPECT_EQ(LoggedMessages(),
              (std::vector<std::string>{
                  "Task not found", "Failed to unmarshal task", "Failed to unmarshal task"}));
    EXPECT_EQ(Logged("Task not found")[0]["task_id"], "t0-empty");
}

TEST_F(ListTasksTest, FiltersByStatusAndScenario) {
    models::TaskFilter filter;
    // Statuses are alternatives to each other, while the scenario is an additional condition.
    // "sc1" leaves t2 and t4, and the statuses then drop t2 because it failed. Had TaskID counted,
    // nothing would remain.
    filter.Statuses = {"completed", "running"};
    filter.ScenarioID = "sc1";
    filter.TaskID = "t1"; // not consulted
    auto tasks = storage->ListTasks(filter);
    ASSERT_TRUE(tasks);
    EXPECT_EQ(idsOf(*tasks), (std::vector<std::string>{"t4"}));

    filter = {};
    filter.Statuses = {"Completed"}; // exact comparison
    EXPECT_EQ(storage->ListTasks(filter)->size(), 0u);
    filter.Statuses = {"completed"};
    EXPECT_EQ(idsOf(*storage->ListTasks(filter)), (std::vector<std::string>{"t1", "t3", "t5"}));
    EXPECT_EQ(*storage->CountTasks(filter), 3);
}

// One limit and offset pair with the IDs expected from the five tasks of the fixture.
struct PagingCase {
    std::string name;
    std::int64_t limit;
    std::int64_t offset;
    std::vector<std::string> want;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one ListTasksTest already has.
class TaskPaging : public ListTasksTest, public ::testing::WithParamInterface<PagingCase> {};

TEST_P(TaskPaging, ClampsOnlyWhenTheLimitCuts) {
    models::TaskFilter filter;
    filter.Limit = GetParam().limit;
    filter.Offset = GetParam().offset;
    auto tasks = storage->ListTasks(filter);
    ASSERT_TRUE(tasks);
    EXPECT_EQ(idsOf(*tasks), GetParam().want);
    // The count follows the same paging as the list: with limit 2 and offset 1 it is 2, not the
    // total of 5.
    EXPECT_EQ(*storage->CountTasks(filter), static_cast<std::int64_t>(GetParam().want.size()));
}

// Paging takes effect only for a limit above zero and below the number of tasks; otherwise the
// offset is ignored and all five come back. When it does apply, both ends are clamped to the range
// 0 to 5: limit 3 at offset 4 would end at 7 and is cut to 5, leaving t5, offset 7 leaves nothing,
// and offset -4 starts at 0.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    TaskPaging,
    ::testing::Values(
        PagingCase{"second_and_third", 2, 1, {"t2", "t3"}},
        PagingCase{"limit_over_count_ignores_offset", 10, 3, {"t1", "t2", "t3", "t4", "t5"}},
        PagingCase{"limit_equal_count_ignores_offset", 5, 3, {"t1", "t2", "t3", "t4", "t5"}},
        PagingCase{"no_limit_ignores_offset", 0, 3, {"t1", "t2", "t3", "t4", "t5"}},
        PagingCase{"offset_past_end", 2, 7, {}},
        PagingCase{"end_clamped", 3, 4, {"t5"}},
        PagingCase{"negative_offset_from_start", 2, -4, {"t1", "t2"}}),
    [](const auto& param) { return param.param.name; });

TEST_F(StorageTest, ListTasksFailsOnlyWhenTheDirectoryCannotBeListed) {
    // Single bad records are skipped with a log line, but without the directory there is no list
    // to give, so both listing and counting return an error.
    fs::remove_all(baseDir / "tasks");
    auto tasks = storage->ListTasks({});
    ASSERT_FALSE(tasks);
    EXPECT_EQ(tasks.error().message(),
              "failed to read task directory: open " + (baseDir / "tasks").string() +
                  ": no such file or directory");
    EXPECT_EQ(Logged("Failed to read task directory").size(), 1u);
    EXPECT_FALSE(storage->CountTasks({}));
}

// --- per-task records -----------------------------------------------------

TEST_F(StorageTest, DisplayInfoAndConfigRoundTripAndMayBeAbsent) {
    const std::string id(kTaskA);
    // Two layers are checked: the outer result tells whether the lookup worked, the inner optional
    // whether a record exists. A task without these files is a success with an empty optional.
    auto noInfo = storage->GetDisplayInfo(id);
    ASSERT_TRUE(noInfo);
    EXPECT_FALSE(noInfo->has_value());
    auto noConfig = storage->GetTaskConfig(id);
    ASSERT_TRUE(noConfig);
    EXPECT_FALSE(noConfig->has_value());

    models::DisplayInfo info{"nginx", "NGINX <web>", "1.0.0", "plugin", ""};
    ASSERT_TRUE(storage->SaveDisplayInfo(id, info));
    base::Value config = {{"zeta", 1.0}, {"alpha", {{"b", true}, {"a", "x&y"}}}};
    ASSERT_TRUE(storage->SaveTaskConfig(id, config));

    const fs::path taskDir = baseDir / "tasks" / id;
    // No task was saved in this test, so SaveDisplayInfo and SaveTaskConfig have to create the
    // task directory themselves, with the private mode.
    EXPECT_EQ(ModeOf(taskDir), 0700u);
    EXPECT_EQ(ModeOf(taskDir / "display.json"), 0600u);
    EXPECT_EQ(ModeOf(taskDir / "config.json"), 0600u);
    EXPECT_EQ(readFile(taskDir / "config.json"),
              "{\n  \"alpha\": {\n    \"a\": \"x\\u0026y\",\n    \"b\": true\n  },\n"
              "  \"zeta\": 1\n}");
    auto gotInfo = storage->GetDisplayInfo(id);
    ASSERT_TRUE(gotInfo && gotInfo->has_value());
    EXPECT_EQ((*gotInfo)->DisplayName, "NGINX <web>");
    EXPECT_EQ((*gotInfo)->Kind, "plugin");
    auto gotConfig = storage->GetTaskConfig(id);
    ASSERT_TRUE(gotConfig && gotConfig->has_value());
    EXPECT_EQ(**gotConfig, config);
    EXPECT_TRUE(recorder->JSONLines().empty());
}

TEST_F(StorageTest, DisplayInfoAndConfigExplainCorruptFiles) {
    const fs::path taskDir = baseDir / "tasks" / kTaskA;
    writeFile(taskDir / "display.json", "{\"name\": ");
    // This is valid JSON, but a configuration must be an object. The error therefore names the
    // type instead of a syntax problem.
    writeFile(taskDir / "config.json", "[1, 2]");
    auto info = storage->GetDisplayInfo(std::string(kTaskA));
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().message().starts_with("failed to unmarshal display info: "));
    EXPECT_EQ(Logged("Failed to unmarshal display info").size(), 1u);
    auto config = storage->GetTaskConfig(std::string(kTaskA));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(),
              "failed to unmarshal task config: cannot unmarshal []interface {} into a map");
    EXPECT_EQ(Logged("Failed to unmarshal task config").size(), 1u);

    // The file has to be removed first, since create_directories cannot put a directory where a
    // file exists.
    fs::remove(taskDir / "config.json");
    fs::create_directories(taskDir / "config.json");
    auto unreadable = storage->GetTaskConfig(std::string(kTaskA));
    ASSERT_FALSE(unreadable);
    const std::string path = (taskDir / "config.json").string();
    EXPECT_EQ(unreadable.error().message(),
              "failed to read task config file " + path + ": read " + path + ": is a directory");
    ASSERT_EQ(Logged("Failed to read task config file").size(), 1u);
    EXPECT_EQ(Logged("Failed to read task config file")[0]["path"], path);
}

// --- task artefacts -------------------------------------------------------

TEST_F(StorageTest, ArtefactNamesAreReducedToTheirBaseName) {
    const std::string id(kTaskA);
    // Only the last path component counts, after trailing slashes are dropped: "../x" becomes "x"
    // and "/etc/dir/report.txt/" becomes "report.txt". Reading "sub/report.txt" is reduced the
    // same way and so finds the second file.
    ASSERT_TRUE(storage->SaveTaskFile(id, "../x", "one"));
    ASSERT_TRUE(storage->SaveTaskFile(id, "/etc/dir/report.txt/", "two"));
    const fs::path files = baseDir / "tasks" / id / "files";
    EXPECT_EQ(ModeOf(files), 0700u);
    EXPECT_EQ(readFile(files / "x"), "one");
    EXPECT_EQ(ModeOf(files / "x"), 0600u);
    EXPECT_EQ(*storage->GetTaskFile(id, "sub/report.txt"), "two");
    EXPECT_FALSE(fs::exists(baseDir / "tasks" / id / "x"));

    // A directory among the artefacts must not appear in the listing, which is sorted by name.
    fs::create_directories(files / "subdir");
    auto names = storage->ListTaskFiles(id);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"report.txt", "x"}));

    // The error shows the reduced name, not the one passed in: "a/.." is reported as "..", and
    // both the empty name and "///" as ".".
    struct Refused {
        std::string name;
        std::string shown;
    };
    for (const auto& [name, shown] :
         std::vector<Refused>{{"..", ".."}, {"a/..", ".."}, {".", "."}, {"", "."}, {"///", "."}}) {
        auto got = storage->GetTaskFile(id, name);
        ASSERT_FALSE(got) << name;
        EXPECT_EQ(got.error().message(), "invalid filename: " + shown);
        EXPECT_EQ(storage->SaveTaskFile(id, name, "x").error().message(),
                  "invalid filename: " + shown);
        EXPECT_EQ(storage->DeleteTaskFile(id, name).error().message(),
                  "invalid filename: " + shown);
    }
    EXPECT_FALSE(storage->SaveTaskFile(id, std::string("a\0b", 3), "x"));

    ASSERT_TRUE(storage->DeleteTaskFile(id, "x"));
    EXPECT_FALSE(fs::exists(files / "x"));
    EXPECT_TRUE(recorder->JSONLines().empty());
}

TEST_F(StorageTest, ArtefactLookupsExplainMissingFiles) {
    // The task has no files directory at all. Listing treats that as an empty list, while reading
    // or deleting a named file is a NotFound error.
    const std::string id(kTaskA);
    auto none = storage->ListTaskFiles(id);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    const std::string want = "task file y not found for task " + id;
    auto got = storage->GetTaskFile(id, "y");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
    EXPECT_TRUE(got.error().Is<base::NotFound>());
    EXPECT_EQ(storage->DeleteTaskFile(id, "y").error().message(), want);

    // A plain file in place of the directory is different from a missing one, and both listing and
    // saving must report it.
    writeFile(baseDir / "tasks" / id / "files", "not a directory");
    auto listed = storage->ListTaskFiles(id);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().message().starts_with("failed to read task files directory: "));
    auto saved = storage->SaveTaskFile(id, "y", "x");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message().starts_with("failed to create task files directory: "));
    // Artefact operations leave the logging to their caller.
    EXPECT_TRUE(recorder->JSONLines().empty());
}

// --- scenarios ------------------------------------------------------------

models::Scenario makeScenario(std::string name, std::string version = "1.0.0") {
    models::Scenario s;
    s.Name = std::move(name);
    s.Version = std::move(version);
    s.Description = "web stack";
    s.Plugins.push_back({"nginx-1.0.0", "deploy", {{"port", 8080}}});
    return s;
}

// A scenario document as an installed template would carry it.
std::string
scenarioYAML(std::string_view name, std::string_view id = "", std::string_view extra = "") {
    std::string text = "name: " + std::string(name) + "\nversion: 1.0.0\n";
    // Without an id line, such a document can be found only by its stem, content ID or name; some
    // tests rely on that.
    if (!id.empty()) {
        text += "id: " + std::string(id) + "\n";
    }
    text += "description: " + std::string(extra) +
            "\nplugins:\n    - name: a-1.0\n      action: deploy\n";
    return text;
}

// Adds direct access to the scenario directory. Files put there with install can have a stem
// unrelated to their content, which a file written by SaveScenario never shows.
class ScenarioTest : public StorageTest {
protected:
    fs::path scenarioDir() const { return baseDir / "template" / "scenarios"; }
    void install(const std::string& file, std::string_view content) {
        writeFile(scenarioDir() / file, content);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        auto entries = base::ListDir(scenarioDir());
        // The result is dereferenced without a check, so the directory must exist when this is
        // called. Tests compare the names with sorted lists and depend on the order ListDir gives.
        for (const auto& e : *entries) {
            names.push_back(e.name);
        }
        return names;
    }
};

TEST_F(ScenarioTest, SaveNamesTheFileAfterTheSubmittedDocument) {
    models::Scenario scenario = makeScenario("web");
    // SaveScenario changes its argument, so the unsaved form is copied first. The ID is the hash
    // of that form, before ID and Kind are filled in.
    models::Scenario submitted = scenario;
    ASSERT_TRUE(storage->SaveScenario(scenario));
    auto yaml = models::ScenarioToYAML(submitted);
    ASSERT_TRUE(yaml);
    EXPECT_EQ(scenario.ID, contentID(*yaml));
    EXPECT_EQ(scenario.Kind, "scenario");
    const fs::path file = scenarioDir() / (scenario.ID + ".yaml");
    EXPECT_EQ(ModeOf(file), 0600u);
    // The stored text includes the assigned ID and Kind. Its own hash therefore differs from the
    // file's name, which the next test builds on.
    EXPECT_EQ(readFile(file), *models::ScenarioToYAML(scenario));

    // The same submission gives the same ID and hence the same file, so saving twice does not add
    // a second one.
    models::Scenario again = submitted;
    ASSERT_TRUE(storage->SaveScenario(again));
    EXPECT_EQ(again.ID, scenario.ID);
    EXPECT_EQ(files().size(), 1u);

    // An update is a new document and a new file; the old one stays.
    models::Scenario updated = scenario;
    updated.Description = "changed";
    ASSERT_TRUE(storage->UpdateScenario(updated));
    // The updated scenario went in with its old ID and came out with a new one.
    EXPECT_NE(updated.ID, scenario.ID);
    EXPECT_EQ(files().size(), 2u);
}

TEST_F(ScenarioTest, FileStemContentIDAndItsPrefixesFindTheSameFile) {
    models::Scenario scenario = makeScenario("web");
    ASSERT_TRUE(storage->SaveScenario(scenario));
    const std::string stem = scenario.ID;
    // Two identifiers now exist for one file: the stem, hashed from the submitted document, and
    // this one, hashed from the stored bytes. Lookups by either return the second as the
    // scenario's ID.
    const std::string fileID = contentID(readFile(scenarioDir() / (stem + ".yaml")));
    ASSERT_NE(fileID, stem);

    CaptureStdout out;
    auto byStem = storage->FindScenario(stem);
    ASSERT_TRUE(byStem) << byStem.error().message();
    EXPECT_EQ(byStem->Scenario.ID, fileID);
    EXPECT_EQ(byStem->Scenario.Name, "web");
    // The full content ID, its first four digits, and five characters of the stem, which the
    // stored document also carries in its id field. None of these lookups adds a notice.
    for (const std::string& id : {fileID, fileID.substr(0, 4), stem.substr(0, 5)}) {
        auto found = storage->FindScenario(id);
        ASSERT_TRUE(found) << id << ": " << found.error().message();
        EXPECT_EQ(found->Scenario.ID, fileID) << id;
        EXPECT_TRUE(found->Notices.empty()) << id;
    }
    EXPECT_EQ(out.Text(), "");

    auto listed = storage->ListScenarios();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().ID, fileID);
}

TEST_F(ScenarioTest, AnAmbiguousPrefixIsReportedAndDeletesNothing) {
    // Two documents whose content IDs share their first two characters.
    std::string first, second;
    std::map<std::string, std::string> byPrefix;
    // Each document's two-digit prefix is remembered until one comes up again. Two hexadecimal
    // digits allow 256 values, so the loop ends after 257 documents at the latest. A failed
    // emplace leaves the earlier document in the map, and that one becomes the first of the pair.
    for (int i = 0; second.empty(); ++i) {
        std::string doc = scenarioYAML("s" + std::to_string(i));
        auto [it, fresh] = byPrefix.emplace(contentID(doc).substr(0, 2), doc);
        if (!fresh) {
            first = it->second;
            second = doc;
        }
    }
    install("a.yaml", first);
    install("b.yaml", second);
    const std::string prefix = contentID(first).substr(0, 2);

    auto got = storage->FindScenario(prefix);
    ASSERT_FALSE(got);
    const auto* ambiguous = got.error().As<models::AmbiguousIDError>();
    ASSERT_NE(ambiguous, nullptr);
    EXPECT_EQ(ambiguous->Input, prefix);
    ASSERT_EQ(ambiguous->Matches.size(), 2u);
    // The matches are named by file stem, which tells the two apart where the shared prefix
    // cannot.
    EXPECT_EQ(ambiguous->Matches[0].ID, "a");
    EXPECT_EQ(ambiguous->Matches[1].ID, "b");
    EXPECT_EQ(ambiguous->Matches[0].Kind, "scenario");
    EXPECT_EQ(got.error().message(), ambiguous->Text());

    auto deleted = storage->DeleteScenario(prefix);
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().Is<models::AmbiguousIDError>());
    EXPECT_EQ(files(), (std::vector<std::string>{"a.yaml", "b.yaml"}));

    // The id field written in a document counts as well, at any length.
    install("c.yaml", scenarioYAML("c", "deadbeef-long-identifier"));
    install("d.yaml", scenarioYAML("d", "deadbeef-other"));
    EXPECT_TRUE(storage->FindScenario("deadbeef").error().Is<models::AmbiguousIDError>());
    // With 13 characters this input is longer than a 12-digit content ID, so only the id field can
    // match it, and only the one in c.yaml.
    auto one = storage->FindScenario("deadbeef-long");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->Scenario.Name, "c");
}

TEST_F(ScenarioTest, ANameMatchUsesTheFirstFileAndSaysSo) {
    // The later name is installed first, so a result from a-web.yaml shows that the file name
    // decides and not the order of creation.
    install("b-web.yaml", scenarioYAML("web", "", "second"));
    install("a-web.yaml", scenarioYAML("web", "from-file", "first"));
    install("c-other.yaml", scenarioYAML("other"));
    // Storage reports how it resolved the name; it prints nothing itself.
    CaptureStdout out;
    {
        auto got = storage->FindScenario("web");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->Scenario.Description, "first");
        // Found by name, the record is returned as written.
        EXPECT_EQ(got->Scenario.ID, "from-file");
        // The document has no kind and the lookup leaves it empty, whereas a listing sets
        // "scenario" on its entries.
        EXPECT_EQ(got->Scenario.Kind, "");
        EXPECT_EQ(got->Notices,
                  (std::vector<std::string>{
                      "Info: Scenario found by name 'web' in file a-web.yaml\n",
                      "Warning: Multiple scenarios found with name 'web'. Using first "
                      "match: a-web.yaml\n"}));
    }
    {
        // Deleting by name removes the first matching file only. The notice names that file and
        // says nothing of the other match.
        auto deleted = storage->DeleteScenario("web");
        ASSERT_TRUE(deleted) << deleted.error().message();
        EXPECT_EQ(*deleted,
                  (std::vector<std::string>{
                      "Info: Scenario 'web' deleted from file a-web.yaml (matched by name)\n"}));
        EXPECT_EQ(files(), (std::vector<std::string>{"b-web.yaml", "c-other.yaml"}));
    }
    {
        // One file with this name is left, so the warning about several matches no longer appears.
        auto got = storage->FindScenario("web");
        ASSERT_TRUE(got);
        EXPECT_EQ(
            got->Notices,
            (std::vector<std::string>{"Info: Scenario found by name 'web' in file b-web.yaml\n"}));
    }
    EXPECT_EQ(out.Text(), "");
}

TEST_F(ScenarioTest, DeleteScenarioByStemAndByContentID) {
    install("web-1.0.0.yaml", scenarioYAML("web"));
    const std::string otherDoc = scenarioYAML("other");
    install("other-2.0.yaml", otherDoc);

    auto byStem = storage->DeleteScenario("web-1.0.0");
    ASSERT_TRUE(byStem) << byStem.error().message();
    // An exact stem match is what the caller typed, so there is nothing to explain. The content ID
    // match below returns a notice, and that one gives the stem without ".yaml".
    EXPECT_TRUE(byStem->empty());
    const std::string id = contentID(otherDoc);
    auto byID = storage->DeleteScenario(id.substr(0, 6));
    ASSERT_TRUE(byID) << byID.error().message();
    EXPECT_EQ(
        *byID,
        (std::vector<std::string>{"Info: Scenario '" + id.substr(0, 6) +
                                  "' deleted from file other-2.0 (matched by content ID)\n"}));
    EXPECT_TRUE(files().empty());

    auto missing = storage->DeleteScenario("web-1.0.0");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "scenario web-1.0.0 not found");
    auto lines = Logged("Scenario not found");
    ASSERT_EQ(lines.size(), 1u);
    // A delete that finds nothing is logged as an error, while a failed lookup logs the same
    // message at debug level, as the next test checks.
    EXPECT_EQ(lines[0]["level"], "error");
    EXPECT_EQ(lines[0]["scenario_id"], "web-1.0.0");
}

TEST_F(ScenarioTest, LookupMissesAndCorruptFiles) {
    auto missing = storage->FindScenario("nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "scenario nothing not found");
    auto debug = Logged("Scenario not found");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0]["level"], "debug");

    install("broken.yaml", "name: [unclosed\n");
    // The stem names an existing file, so the parse failure is returned instead of a "not found"
    // answer.
    auto broken = storage->FindScenario("broken");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("failed to unmarshal scenario: "))
        << broken.error().message();
    auto lines = Logged("Failed to unmarshal scenario");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["file_name"], "broken.yaml");

    // Outside the scenario directory, a file is never reached through "/".
    writeFile(baseDir / "template" / "outside.yaml", scenarioYAML("outside"));
    // With ".yaml" appended, this input would lead exactly to the file planted above, so the
    // refusal is not just a miss.
    EXPECT_FALSE(storage->FindScenario("../outside"));
    EXPECT_FALSE(storage->DeleteScenario("../outside"));
    EXPECT_TRUE(fs::exists(baseDir / "template" / "outside.yaml"));
}

TEST_F(ScenarioTest, ListingSkipsUnreadableFilesWithoutHidingTheRest) {
    // Each obstacle is of a different sort: an empty file, broken YAML, a valid document without
    // the ".yaml" ending, and a directory that has the ending.
    install("a-empty.yaml", "");
    install("b-good-1.0.yaml", scenarioYAML("good"));
    install("c-truncated.yaml", "name: x\nplugins:\n    - name: [");
    install("d-notes.txt", scenarioYAML("notes"));
    fs::create_directories(scenarioDir() / "e-dir.yaml");
    models::Scenario saved = makeScenario("saved");
    ASSERT_TRUE(storage->SaveScenario(saved));

    auto listed = storage->ListScenarios();
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> names;
    for (const auto& s : *listed) {
        names.push_back(s.Name);
        EXPECT_EQ(s.Kind, "scenario");
        EXPECT_EQ(s.ID.size(), 12u);
    }
    // The saved file's stem is hexadecimal and sorts before the named files.
    std::vector<std::string> want = {"good", "saved"};
    // The ID's first digit decides the order. From 0 to 9 or a, the saved file comes first; from b
    // to f it comes second, because in "b-good-1.0" the hyphen sorts below any hexadecimal digit.
    if (saved.ID < "b-good-1.0") {
        want = {"saved", "good"};
    }
    EXPECT_EQ(names, want);
}

TEST_F(ScenarioTest, AMissingScenarioDirectory) {
    fs::remove_all(scenarioDir());
    auto listed = storage->ListScenarios();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(),
              "failed to read scenario directory: open " + scenarioDir().string() +
                  ": no such file or directory");
    // Listing reports the missing directory to its caller, but a lookup answers "not found" and
    // leaves the cause to the log.
    auto got = storage->FindScenario("web");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "scenario web not found");
    EXPECT_EQ(Logged("Failed to read directory").size(), 1u);
}

// --- locking --------------------------------------------------------------

TEST_F(StorageTest, ConcurrentWritersAndReadersSeeWholeRecords) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 30;
    std::vector<std::thread> threads;
    // Shared by all the threads, so it must be atomic. It is read only after the joins.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread saves its own task, while all of them append to the log of the one ID
            // "shared". That log is where the writers compete.
            const std::string id = "task-" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                // Each record write is flushed to disk; a few are enough here.
                if (i % 10 == 0 &&
                    !storage->SaveTask(makeTask(id, i % 20 == 0 ? "running" : "failed"))) {
                    ++failures;
                }
                const std::string tag = std::to_string(t) + "-" + std::to_string(i);
                // The message contains a line break, so an entry written in pieces could be split
                // by another thread. When read back, the break has become a space.
                models::LogEntry entry{
                    base::Time{1706706309 + i, 0, 0}, "INFO", "begin " + tag + "\nend " + tag, {}};
                if (!storage->SaveTaskLog("shared", entry) || !storage->ListTasks({}) ||
                    !storage->GetTaskLogs("shared", {})) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    auto logs = storage->GetTaskLogs("shared", {});
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->size(), static_cast<std::size_t>(kThreads * kRounds));
    // No entry was torn or interleaved with another.
    for (const auto& e : *logs) {
        // "begin " takes six characters, so the tag starts at index 6 and runs to the next space.
        // In "begin 2-17 end 2-17" that space is at index 10, which gives the four characters
        // "2-17".
        const std::string tag = e.Message.substr(6, e.Message.find(' ', 6) - 6);
        EXPECT_EQ(e.Message, "begin " + tag + " end " + tag);
    }
    // "shared" has logs but no task record, so the listing holds only the four tasks saved by the
    // threads.
    EXPECT_EQ(storage->ListTasks({})->size(), static_cast<std::size_t>(kThreads));
}

} // namespace
} // namespace dorvane::storage
