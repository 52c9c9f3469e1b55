// What the executor adds around the program it runs: time from the call to
// the program's first instruction and from its last one to the sink call,
// against spawning the same program directly with posix_spawn and waitpid.
//
// Round trips use /bin/true as the ansible path. The split uses exec_probe (a
// static program that prints CLOCK_MONOTONIC when it starts and just before
// it ends), whose path the build passes in DORVANE_EXEC_PROBE.

#include "base/context.hpp"
#include "base/process.hpp"
#include "plugin/ansible_executor.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// The program is started at three depths: by directRun, by base::RunCommand and by the ansible
// executor with a TimingSink attached. The _True benchmarks time the whole round trip, while the
// _Probe ones subtract clock readings taken here from those the child prints, sum both gaps over
// the iterations and let reportSplit average them. That works because CLOCK_MONOTONIC is one clock
// for all processes of the machine, so parent and child must both read it.
extern char** environ; // NOLINT(readability-redundant-declaration)

namespace {

using namespace dorvane;

// 2 s and 5 ns give 2000000005. The probe prints the same unit, so the values can be subtracted
// directly.
long long monotonicNanos() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The baseline: posix_spawn with stdout and stderr on one pipe, read to the
// end, waitpid. What any caller has to do at least.
std::string directRun(const char* program) {
    std::array<int, 2> fds{};
    // Close-on-exec drops the child's copies of both pipe ends at exec; the duplicates on 1 and 2
    // made below do not inherit the flag and stay open.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // argv needs the closing null pointer. The cast only satisfies the parameter type; posix_spawn
    // does not change the strings.
    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    // After the spawn the parent also gives up its write end. While that is open, read never
    // reports end of file and the loop below would hang.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    // posix_spawn returns the error number itself. When it is not 0 there is no child to read from
    // or wait for, and the result stays empty.
    if (rc == 0) {
        std::array<char, 4096> buf{};
        // Reading comes before waitpid: a child that fills the pipe blocks until someone reads, so
        // waiting first could deadlock.
        for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) {
            out.append(buf.data(), static_cast<std::size_t>(n));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(fds[0]);
    return out;
}

struct ProbeTimes {
    long long start = 0;
    long long end = 0;
};

// The newline in the format matches any white space. "start 100\nend 250\n" gives {100, 250}; a
// value that is not matched keeps its 0.
ProbeTimes parseProbe(const std::string& output) {
    ProbeTimes t;
    std::sscanf(output.c_str(), "start %lld\nend %lld", &t.start, &t.end);
    return t;
}

class TimingSink : public plugin::ExecutorOutput {
public:
    void Record(const std::string&, const base::Value& fields) override {
        // The clock is read before the output is copied, so the copy does not count as executor
        // time. A later call overwrites both fields, so they describe the latest run.
        at = monotonicNanos();
        output = fields["output"].get<std::string>();
    }
    long long at = 0;
    std::string output;
};

// The playbook need not exist: /bin/true and the probe ignore their arguments.
models::Action benchAction() {
    return models::Action{.Name = "bench",
                          .Description = "",
                          .WorkingDir = "/tmp",
                          .Playbook = "site.yml",
                          .Inventory = "",
                          .Timeout = ""};
}

const base::Value& benchConfig() {
    // Static, so it is built once and not in each timed iteration.
    static const base::Value config = {{"targets", "localhost"}, {"replicas", 2.0}, {"model", "m"}};
    return config;
}

// Round trips with /bin/true.

void BM_DirectSpawn_True(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(directRun("/bin/true"));
    }
}

void BM_RunCommand_True(benchmark::State& state) {
    const base::Command command{
        .program = "/bin/true", .args = {}, .dir = "/tmp", .env = std::nullopt};
    for (auto _ : state) {
        auto result = base::RunCommand(base::Context::Background(), command);
        benchmark::DoNotOptimize(result);
    }
}

void BM_ExecuteWithContext_True(benchmark::State& state) {
    auto sink = std::make_shared<TimingSink>();
    for (auto _ : state) {
        // A new executor per iteration, so its construction is part of the measured cost; the sink
        // is shared by all iterations.
        plugin::AnsibleExecutorImpl executor("/bin/true");
        executor.SetExecutorLog(sink);
        auto outcome =
            executor.ExecuteWithContext(base::Context::Background(), benchAction(), benchConfig());
        if (!outcome.status) {
            state.SkipWithError("run failed");
        }
    }
}

// The split, with the probe.

void reportSplit(benchmark::State& state, double before, double after) {
    // The sums are in nanoseconds: 2000000 over 4 iterations is 500000 ns each, reported as 500
    // us.
    const auto n = static_cast<double>(state.iterations());
    state.counters["to_exec_us"] = before / n / 1e3;
    state.counters["exit_to_return_us"] = after / n / 1e3;
}

void BM_DirectSpawn_Probe(benchmark::State& state) {
    double before = 0;
    double after = 0;
    for (auto _ : state) {
        const long long t0 = monotonicNanos();
        const auto probe = parseProbe(directRun(DORVANE_EXEC_PROBE));
        const long long t1 = monotonicNanos();
        // Subtracted as integers first, so the large clock values lose no precision; only the
        // small gap becomes a double.
        before += static_cast<double>(probe.start - t0);
        after += static_cast<double>(t1 - probe.end);
    }
    reportSplit(state, before, after);
}

void BM_RunCommand_Probe(benchmark::State& state) {
    const base::Command command{
        .program = DORVANE_EXEC_PROBE, .args = {}, .dir = "/tmp", .env = std::nullopt};
    double before = 0;
    double after = 0;
    for (auto _ : state) {
        const long long t0 = monotonicNanos();
        const auto result = base::RunCommand(base::Context::Background(), command);
        // Read before parsing, which keeps the scan of the output out of the second gap.
        const long long t1 = monotonicNanos();
        const auto probe = parseProbe(result.output);
        before += static_cast<double>(probe.start - t0);
        after += static_cast<double>(t1 - probe.end);
    }
    reportSplit(state, before, after);
}

void BM_ExecuteWithContext_Probe(benchmark::State& state) {
    auto sink = std::make_shared<TimingSink>();
    double before = 0;
    double after = 0;
    for (auto _ : state) {
        // Taken before the executor is constructed, so its set-up counts towards the time to exec.
        const long long t0 = monotonicNanos();
        plugin::AnsibleExecutorImpl executor(DORVANE_EXEC_PROBE);
        executor.SetExecutorLog(sink);
        auto outcome =
            executor.ExecuteWithContext(base::Context::Background(), benchAction(), benchConfig());
        if (!outcome.status) {
            state.SkipWithError("run failed");
        }
        // The output reaches this benchmark only through the sink, so it is read after the call
        // has returned.
        const auto probe = parseProbe(sink->output);
        before += static_cast<double>(probe.start - t0);
        // To the sink call: the moment the output is handed on.
        after += static_cast<double>(sink->at - probe.end);
    }
    reportSplit(state, before, after);
}

// Wall-clock time, because this process spends most of a run waiting for its child.
BENCHMARK(BM_DirectSpawn_True)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RunCommand_True)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ExecuteWithContext_True)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DirectSpawn_Probe)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RunCommand_Probe)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ExecuteWithContext_Probe)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
