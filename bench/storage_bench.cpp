// File storage costs on real files: loading the whole task table (the
// server's start), reading a task's log when it holds one huge playbook output
// or many small entries, and saving a task record with its flush to disk.

#include "base/files.hpp"
#include "base/hash.hpp"
#include "models/codec.hpp"
#include "storage/file_storage.hpp"
#include "storage/task_logs.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace dorvane;
namespace fs = std::filesystem;

// A scratch base directory per benchmark, removed when it ends.
class Scratch {
public:
    // A constructor has no benchmark state to report an error to, so a failed set-up ends the
    // process.
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "dorvane-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the name
        // is copied to `root` only afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        root = pattern;
        auto made = storage::NewFileStorage(root.string());
        if (!made) {
            std::abort();
        }
        store = std::move(*made);
    }
    // The tree goes while `store` still exists, since members are destroyed after this body. The
    // error_code overload matters here: an exception leaving a destructor would end the program.
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // A copy would delete the same directory a second time, possibly while the other object still
    // uses it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    fs::path root;
    std::unique_ptr<storage::FileStorage> store;
};

// A finished task with two steps, each with its own configuration, so that a record has nested
// data to encode and parse.
models::Task sampleTask(std::string id) {
    models::Task task;
    task.ID = std::move(id);
    task.Status = "completed";
    task.CreatedAt = base::Time::Now();
    task.ScenarioID = "a1b2c3d4e5f6";
    task.Parameters = {{"replicas", 2.0}, {"image", "nginx:1.25"}, {"ports", {80.0, 443.0}}};
    for (int step = 0; step < 2; ++step) {
        models::PluginExecution execution;
        execution.Name = "nginx";
        execution.PluginVersion = "1.0.0";
        execution.Action = "deploy";
        execution.ExecutorType = "ansible";
        execution.Status = "completed";
        execution.StartTime = base::Time::Now();
        execution.EndTime = base::Time::Now();
        execution.Config = {{"replicas", 2.0}, {"PersistRootDir", "/root/.dorvane"}};
        task.PluginExecutions.push_back(std::move(execution));
    }
    return task;
}

// The first 32 of the 64 hex digits. The same number always gives the same ID, and consecutive
// numbers give IDs with no visible order.
std::string taskID(int i) {
    return base::Sha256Hex(std::to_string(i)).substr(0, 32);
}

// The server loads its task table with an empty filter at start. The records
// are written without the per-record flush so that setting up stays quick;
// reading them is what is measured.
void BM_ListTasks(benchmark::State& state) {
    // The library may call this function several times while it looks for an iteration count, and
    // each call starts with a new directory and writes all records again.
    Scratch scratch;
    const int count = static_cast<int>(state.range(0));
    for (int i = 0; i < count; ++i) {
        const std::string id = taskID(i);
        // This path is spelled out by hand and has to match the one the store reads from; if they
        // drift apart, the count check in the loop fails.
        const fs::path dir = scratch.root / "tasks" / id;
        if (!base::MakeDirs(dir, 0700) ||
            !base::WriteFile(dir / "task.json",
                             models::ToJSON(sampleTask(id), base::json::Style::Indented),
                             0600)) {
            state.SkipWithError("cannot write the task records");
            return;
        }
    }
    for (auto _ : state) {
        auto tasks = scratch.store->ListTasks({});
        // Checking the count keeps a partly loaded table from passing as a fast one.
        if (!tasks || static_cast<int>(tasks->size()) != count) {
            state.SkipWithError("ListTasks did not return every task");
            return;
        }
        benchmark::DoNotOptimize(tasks->data());
    }
    // Reported as tasks per second: 10000 tasks in half a second are 20000 items/s.
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ListTasks)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Playbook output as the executor records it: one entry, many lines.
std::string playbookOutput(std::size_t bytes) {
    const std::string lines[] = {
        "TASK [nginx : Install the nginx package] ******************************",
        "changed: [web-01] => {\"changed\": true, \"msg\": \"1 package installed\"}",
        "ok: [web-02]",
        "PLAY RECAP ************************************************************",
        "web-01 : ok=12 changed=3 unreachable=0 failed=0 skipped=1 rescued=0 ignored=0",
    };
    std::string text;
    // Each line is shorter than 100 bytes with its newline, so the last one, added when the text
    // is just under `bytes`, still fits without a reallocation.
    text.reserve(bytes + 100);
    // The five lines repeat in order, so i = 7 takes lines[2]. The text is not cut, so it ends on
    // a whole line and may be slightly longer than asked.
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        text += lines[i % std::size(lines)];
        text += '\n';
    }
    return text;
}

void BM_GetTaskLogsOneLargeEntry(benchmark::State& state) {
    Scratch scratch;
    const std::string id = taskID(0);
    const models::LogEntry entry{
        base::Time::Now(), "INFO", playbookOutput(static_cast<std::size_t>(state.range(0))), {}};
    // Written once through the store before the loop; only reading it back is timed.
    if (!scratch.store->SaveTaskLog(id, entry)) {
        state.SkipWithError("cannot write the log");
        return;
    }
    for (auto _ : state) {
        auto logs = scratch.store->GetTaskLogs(id, {});
        if (!logs || logs->size() != 1) {
            state.SkipWithError("the entry did not read back");
            return;
        }
        benchmark::DoNotOptimize(logs->data());
    }
    // Counts the requested size, leaving out the rest of the last line and the encoding around the
    // message.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 10 << 20 is 10485760 bytes, or 10 MiB.
BENCHMARK(BM_GetTaskLogsOneLargeEntry)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetTaskLogsManySmallEntries(benchmark::State& state) {
    Scratch scratch;
    const std::string id = taskID(0);
    const int count = static_cast<int>(state.range(0));
    // One file built in one go: the same bytes SaveTaskLog appends entry by entry.
    std::string text;
    // One time serves all entries and the file name, so they agree however long the loop takes.
    const base::Time start = base::Time::Now();
    for (int i = 0; i < count; ++i) {
        models::LogEntry entry{start, "INFO", "Plugin execution step finished", {}};
        // The step number makes each entry different.
        entry.Fields = {{"step", i}, {"plugin", "nginx"}, {"status", "completed"}};
        text += *storage::FormatTaskLogEntry(entry);
    }
    // Asking the store for the directory puts the file where GetTaskLogs looks for it.
    const fs::path logs = scratch.store->Paths().TaskLogsDir(id);
    if (!base::MakeDirs(logs, 0700) ||
        !base::WriteFile(logs / storage::TaskLogFileName(start), text, 0600)) {
        state.SkipWithError("cannot write the log");
        return;
    }
    for (auto _ : state) {
        auto entries = scratch.store->GetTaskLogs(id, {});
        // A line that was skipped or split on reading would change the count.
        if (!entries || static_cast<int>(entries->size()) != count) {
            state.SkipWithError("the entries did not read back");
            return;
        }
        benchmark::DoNotOptimize(entries->data());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_GetTaskLogsManySmallEntries)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One record replaced atomically and durably: temporary file, flush, rename,
// directory flush.
void BM_SaveTask(benchmark::State& state) {
    Scratch scratch;
    // The ID stays the same, so the first save creates the record and later ones replace it.
    models::Task task = sampleTask(taskID(0));
    for (auto _ : state) {
        if (!scratch.store->SaveTask(task)) {
            state.SkipWithError("SaveTask failed");
            return;
        }
    }
}
BENCHMARK(BM_SaveTask)->Unit(benchmark::kMillisecond)->UseRealTime();

// One log entry appended: a single write, no flush.
void BM_SaveTaskLog(benchmark::State& state) {
    Scratch scratch;
    const std::string id = taskID(0);
    // Built once, so the loop does not time making the fields. Each iteration appends this same
    // entry, and the log grows as the benchmark runs.
    models::LogEntry entry{base::Time::Now(), "INFO", "Plugin execution step finished", {}};
    entry.Fields = {{"step", 1}, {"plugin", "nginx"}};
    for (auto _ : state) {
        if (!scratch.store->SaveTaskLog(id, entry)) {
            state.SkipWithError("SaveTaskLog failed");
            return;
        }
    }
}
// Microseconds, where the benchmark above uses milliseconds, because an append does not wait for
// the disk.
BENCHMARK(BM_SaveTaskLog)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
