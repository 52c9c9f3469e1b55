// Task manager costs: loading the whole stored task table when the server
// starts and listing it, and what a plugin task adds around the playbook it
// runs, against the bare ansible-playbook on the same playbook.
//
// The 10,000 stored tasks are written once per process through FileStorage
// (SaveTask, with its flushes) into a scratch base directory that every
// benchmark of this file shares.
//
// The orchestration benchmarks need /usr/bin/ansible-playbook; the playbook
// does nothing on localhost over the local connection without gathering
// facts, so what is timed is ansible's own start-up and play, plus the
// executor's work around it. Ansible's local temporary files go to the
// scratch directory.

#include "archive/extract.hpp"
#include "base/context.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "log/logger.hpp"
#include "plugin/manager.hpp"
#include "scenario/executor.hpp"
#include "scenario/parser.hpp"
#include "storage/file_storage.hpp"
#include "task/executor.hpp"
#include "task/manager.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dorvane;
namespace fs = std::filesystem;

constexpr int kStoredTasks = 10000;

constexpr const char* kNoopPlaybook = "- hosts: all\n"
                                      "  connection: local\n"
                                      "  gather_facts: false\n"
                                      "  tasks: []\n";

fs::path makeScratch() {
    std::string pattern = (fs::temp_directory_path() / "dorvane-task-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern;
}

// A finished single-plugin task as CreateTaskFromPlugin and a run leave it.
models::Task storedTask(int i) {
    models::Task task;
    task.ID = base::Sha256Hex("task " + std::to_string(i)).substr(0, 32);
    task.Status =
        i % 10 == 0 ? std::string(models::kTaskFailed) : std::string(models::kTaskCompleted);
    task.CreatedAt = base::Time::Now();
    task.Parameters = {{"targets", "localhost"},
                       {"replicas", 2.0},
                       {"model", "llama-3-8b"},
                       {"PersistRootDir", "$HOME/.dorvane"}};
    models::PluginExecution exec;
    exec.Name = "vllm";
    exec.PluginVersion = "1.2.0";
    exec.Action = "deploy";
    exec.ExecutorType = "ansible";
    exec.Status = task.Status;
    exec.StartTime = base::Time::Now();
    exec.EndTime = base::Time::Now();
    if (task.Status == models::kTaskFailed) {
        exec.Error = "action deploy failed: ansible execution failed: exit status 2";
    }
    exec.Config = task.Parameters;
    task.PluginExecutions.push_back(std::move(exec));
    return task;
}

// The shared scratch tree: a storage base with kStoredTasks tasks, and a
// second base with the no-op plugin for the orchestration runs.
struct Fixture {
    fs::path root = makeScratch();
    fs::path tableBase = root / "table";
    fs::path runBase = root / "run";
    fs::path bareDir = root / "bare";
    std::string setupError;

    Fixture() {
        log::SetGlobalLogLevel("WARN");
        ::setenv("ANSIBLE_LOCAL_TEMP", (root / "ansible-tmp").c_str(), 1);
        ::setenv("HOME", (root / "home").c_str(), 1);
        if (!base::MakeDirs(root / "home", 0700)) {
            setupError = "cannot make the home directory";
        }
        writeTable();
        writePlugin();
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    // Each SaveTask waits for two flushes to disk; writers on threads of
    // their own (each with its own FileStorage, whose lock would serialise
    // them) let the file system group those flushes.
    void writeTable() {
        constexpr int kWriters = 16;
        std::vector<std::string> errors(kWriters);
        {
            std::vector<std::jthread> writers;
            for (int w = 0; w < kWriters; ++w) {
                writers.emplace_back([this, w, &errors] {
                    auto store = storage::NewFileStorage(tableBase.string());
                    if (!store) {
                        errors[w] = store.error().message();
                        return;
                    }
                    for (int i = w; i < kStoredTasks; i += kWriters) {
                        if (auto saved = (*store)->SaveTask(storedTask(i)); !saved) {
                            errors[w] = saved.error().message();
                            return;
                        }
                    }
                });
            }
        }
        for (const auto& e : errors) {
            if (!e.empty()) {
                setupError = e;
            }
        }
    }

    void writePlugin() {
        const fs::path staging = root / "staging";
        const std::string meta = "baseinfo:\n"
                                 "  name: noop\n"
                                 "  pluginVersion: '1.0'\n"
                                 "  description: does nothing\n"
                                 "run:\n"
                                 "  executorType: ansible\n"
                                 "  actions:\n"
                                 "    deploy:\n"
                                 "      name: deploy\n"
                                 "      playbook: workspace/site.yml\n";
        if (!base::MakeDirs(staging / "noop" / "workspace", 0755) ||
            !base::WriteFile(staging / "noop" / "meta.yaml", meta, 0644) ||
            !base::WriteFile(staging / "noop" / "workspace" / "site.yml", kNoopPlaybook, 0644) ||
            !base::MakeDirs(runBase / "template" / "plugins", 0700) ||
            !base::MakeDirs(bareDir, 0700) ||
            !base::WriteFile(bareDir / "site.yml", kNoopPlaybook, 0644)) {
            setupError = "cannot write the plugin files";
            return;
        }
        const std::string archive = (runBase / "template" / "plugins" / "noop-1.0.tar.gz").string();
        auto tar = base::RunCommand(
            base::Context::Background(),
            base::Command{.program = "tar",
                          .args = {"-czf", archive, "-C", staging.string(), "noop"},
                          .dir = root.string(),
                          .env = std::nullopt});
        if (!tar.status) {
            setupError = "tar -czf failed: " + tar.status.error().message();
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

struct Components {
    std::shared_ptr<storage::Storage> store;
    std::shared_ptr<plugin::PluginManagerImpl> plugins;
    std::shared_ptr<scenario::ScenarioExecutor> planner;
    std::string error;
};

Components components(const fs::path& base) {
    Components c;
    auto store = storage::NewFileStorage(base.string());
    if (!store) {
        c.error = store.error().message();
        return c;
    }
    c.store = std::move(*store);
    auto plugins = plugin::NewPluginManagerWithExtractor(
        base.string(), std::make_shared<archive::DefaultArchiveExtractor>());
    if (!plugins) {
        c.error = plugins.error().message();
        return c;
    }
    c.plugins = *plugins;
    c.planner = std::make_shared<scenario::ScenarioExecutorImpl>(
        std::make_shared<scenario::ScenarioParserImpl>(), c.plugins);
    return c;
}

// The server's start: every stored task read and entered in the table.
void BM_NewTaskManager(benchmark::State& state) {
    auto& f = fixture();
    auto c = components(f.tableBase);
    if (!f.setupError.empty() || !c.error.empty()) {
        state.SkipWithError((f.setupError + c.error).c_str());
        return;
    }
    for (auto _ : state) {
        auto manager = task::NewTaskManager(c.plugins, c.planner, c.store);
        if (!manager) {
            state.SkipWithError(manager.error().message().c_str());
            return;
        }
        // The table's teardown is not part of a start.
        state.PauseTiming();
        manager->reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kStoredTasks);
}
BENCHMARK(BM_NewTaskManager)->Unit(benchmark::kMillisecond)->UseRealTime();

// GET /api/v1/tasks: every task copied out of the table and sorted.
void BM_ListTasks(benchmark::State& state) {
    auto& f = fixture();
    auto c = components(f.tableBase);
    if (!f.setupError.empty() || !c.error.empty()) {
        state.SkipWithError((f.setupError + c.error).c_str());
        return;
    }
    auto manager = task::NewTaskManager(c.plugins, c.planner, c.store);
    if (!manager) {
        state.SkipWithError(manager.error().message().c_str());
        return;
    }
    // Freeing the 10,000 copies is the caller's part (the handler frees
    // them after encoding): timed apart, as free_ms.
    double freeing = 0;
    for (auto _ : state) {
        auto tasks = (*manager)->ListTasks({});
        if (!tasks || tasks->size() != static_cast<std::size_t>(kStoredTasks)) {
            state.SkipWithError("ListTasks did not return every task");
            return;
        }
        benchmark::DoNotOptimize(tasks->data());
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        tasks = std::vector<models::Task>{};
        freeing +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        state.ResumeTiming();
    }
    state.counters["free_ms"] = freeing / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * kStoredTasks);
}
BENCHMARK(BM_ListTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU time of the waited-for children (ansible-playbook and what it starts),
// which the benchmark's own CPU column does not count.
double childCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void reportChildren(benchmark::State& state, double before) {
    state.counters["child_cpu_ms"] = benchmark::Counter((childCPUSeconds() - before) * 1e3 /
                                                        static_cast<double>(state.iterations()));
}

bool ansibleMissing(benchmark::State& state) {
    if (::access("/usr/bin/ansible-playbook", X_OK) != 0) {
        state.SkipWithError("ansible-playbook is not installed");
        return true;
    }
    return false;
}

const base::Value& runConfig() {
    static const base::Value config = {{"targets", "localhost"}};
    return config;
}

// The reference: the command line the executor builds, typed by hand in a
// directory that holds the playbook.
base::Command bareCommand(const Fixture& f) {
    std::vector<std::string> env = base::Environ();
    env.emplace_back("ANSIBLE_DISPLAY_SKIPPED_HOSTS=False");
    return base::Command{.program = "/usr/bin/ansible-playbook",
                         .args = {"-i",
                                  "localhost,",
                                  "site.yml",
                                  "-e",
                                  R"({"PersistRootDir":"$HOME/.dorvane","targets":"localhost"})"},
                         .dir = f.bareDir.string(),
                         .env = env};
}

// A task manager over the run directory, or null after skipping the benchmark.
std::shared_ptr<task::TaskManagerImpl> runManager(benchmark::State& state, Components& c) {
    auto& f = fixture();
    if (ansibleMissing(state)) {
        return nullptr;
    }
    c = components(f.runBase);
    if (!f.setupError.empty() || !c.error.empty()) {
        state.SkipWithError((f.setupError + c.error).c_str());
        return nullptr;
    }
    auto manager = task::NewTaskManager(c.plugins, c.planner, c.store);
    if (!manager) {
        state.SkipWithError(manager.error().message().c_str());
        return nullptr;
    }
    return *manager;
}

void BM_BareAnsiblePlaybook(benchmark::State& state) {
    auto& f = fixture();
    if (ansibleMissing(state) || !f.setupError.empty()) {
        if (!f.setupError.empty()) {
            state.SkipWithError(f.setupError.c_str());
        }
        return;
    }
    const base::Command command = bareCommand(f);
    const double children = childCPUSeconds();
    for (auto _ : state) {
        auto result = base::RunCommand(base::Context::Background(), command);
        if (!result.status) {
            state.SkipWithError(("ansible-playbook failed: " + result.output).c_str());
            return;
        }
    }
    reportChildren(state, children);
}

// One plugin step through the task executor: lookup, built-in key,
// extraction into the task's plugin directory, placeholder filling, the
// ansible-playbook run, the task log entry and the publication of the
// finished step (a durable SaveTask). Creating the task is not timed.
void BM_ExecutePlugin(benchmark::State& state) {
    Components c;
    auto manager = runManager(state, c);
    if (!manager) {
        return;
    }
    task::TaskExecutorImpl executor(c.store, c.plugins, c.plugins->Actions(), *manager);
    const double children = childCPUSeconds();
    for (auto _ : state) {
        state.PauseTiming();
        auto created = manager->CreateTaskFromPlugin("noop", "1.0", "deploy", runConfig());
        if (!created) {
            state.SkipWithError(created.error().message().c_str());
            return;
        }
        auto record = std::make_shared<models::Task>(*created);
        state.ResumeTiming();
        if (auto ran = executor.ExecutePlugin(record, 0); !ran) {
            state.SkipWithError(ran.error().message().c_str());
            return;
        }
    }
    reportChildren(state, children);
}

// The whole task as the execute endpoint's worker runs it: "running"
// published, the step above, "completed" published.
void BM_ExecuteTask(benchmark::State& state) {
    Components c;
    auto manager = runManager(state, c);
    if (!manager) {
        return;
    }
    const double children = childCPUSeconds();
    for (auto _ : state) {
        state.PauseTiming();
        auto created = manager->CreateTaskFromPlugin("noop", "1.0", "deploy", runConfig());
        if (!created) {
            state.SkipWithError(created.error().message().c_str());
            return;
        }
        state.ResumeTiming();
        if (auto ran = manager->ExecuteTask(created->ID); !ran) {
            state.SkipWithError(ran.error().message().c_str());
            return;
        }
    }
    reportChildren(state, children);
}

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The two runs above, side by side: each iteration runs the bare command and
// the whole task back to back (in alternating order), so that both see the
// same moment of a machine whose load drifts, and the overhead is taken per
// pair. Counters: medians of the bare run, of the task, and of the per-pair
// overhead in per cent of the bare run.
void BM_TaskOverheadPaired(benchmark::State& state) {
    Components c;
    auto manager = runManager(state, c);
    if (!manager) {
        return;
    }
    const base::Command bare = bareCommand(fixture());
    using Clock = std::chrono::steady_clock;
    const auto millis = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    std::vector<double> bareMs;
    std::vector<double> taskMs;
    std::vector<double> overheadPct;
    bool bareFirst = true;
    for (auto _ : state) {
        auto created = manager->CreateTaskFromPlugin("noop", "1.0", "deploy", runConfig());
        if (!created) {
            state.SkipWithError(created.error().message().c_str());
            return;
        }
        double bareTime = 0;
        double taskTime = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const auto start = Clock::now();
            if ((turn == 0) == bareFirst) {
                auto result = base::RunCommand(base::Context::Background(), bare);
                if (!result.status) {
                    state.SkipWithError(("ansible-playbook failed: " + result.output).c_str());
                    return;
                }
                bareTime = millis(Clock::now() - start);
            } else {
                if (auto ran = manager->ExecuteTask(created->ID); !ran) {
                    state.SkipWithError(ran.error().message().c_str());
                    return;
                }
                taskTime = millis(Clock::now() - start);
            }
        }
        bareFirst = !bareFirst;
        bareMs.push_back(bareTime);
        taskMs.push_back(taskTime);
        overheadPct.push_back((taskTime / bareTime - 1) * 100);
    }
    state.counters["bare_ms"] = medianOf(bareMs);
    state.counters["task_ms"] = medianOf(taskMs);
    state.counters["overhead_pct"] = medianOf(overheadPct);
}

// A few runs per repetition: each one is half a second of ansible.
BENCHMARK(BM_BareAnsiblePlaybook)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_ExecutePlugin)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_ExecuteTask)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_TaskOverheadPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

} // namespace

BENCHMARK_MAIN();
