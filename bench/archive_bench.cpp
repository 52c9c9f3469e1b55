// Extraction throughput of a plugin archive of about 50 MB, against tar -xzf of
// the same file in the same run. The archive mixes what plugins carry: a few
// large binary blobs (model weights, incompressible), a large text file and
// a couple of thousand small workspace files.

#include "archive/extract.hpp"
#include "archive/reader.hpp"
#include "base/files.hpp"
#include "base/process.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace dorvane;

// The data is built once, on the first call to fixture(), and kept in `built`; later benchmarks
// extract the same archive, and main deletes it after the last run. Each benchmark hands a lambda
// with its own way of extracting to runExtraction, which owns the timing loop, the output
// directory and the size counters. The three share that output directory, so they have to run one
// after another. main is written out here because the clean-up has to follow the runs.
struct Fixture {
    fs::path root;
    fs::path archive;
    std::int64_t archiveBytes = 0;
    // Sum of the generated blobs and texts before packing; the few bytes of meta.yaml are not
    // added.
    std::int64_t contentBytes = 0;
};

// The stream is a temporary, so the file is flushed and closed when the statement ends, before tar
// reads it. The parent directories come first because ofstream does not create them.
void writeFile(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Fills whole 8-byte steps and leaves a remainder as zeros: n = 20 would give 16 random bytes and
// 4 zero bytes. The blob size used here is a multiple of 8, so no zeros remain.
std::string randomBytes(std::mt19937_64& gen, std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const auto v = gen();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

// Text with a small vocabulary: compresses about as well as YAML and Python.
std::string words(std::mt19937_64& gen, std::size_t n) {
    static const char* const kWords[] = {
        "name",  "hosts", "tasks", "when",       "become", "model", "replicas", "port",
        "image", "path",  "value", "register",   "vars",   "debug", "shell",    "template",
        "- ",    ": ",    "\n  ",  "{{ item }}", "true",   "false", "8080",     "gpu"};
    std::string out;
    // The loop stops at n or just past it: the last round starts at n - 1 at most and adds at most
    // 11 bytes (the 10 of "{{ item }}" and a space), so n + 16 avoids a reallocation.
    out.reserve(n + 16);
    while (out.size() < n) {
        out += kWords[gen() % std::size(kWords)];
        out += ' ';
    }
    // Cuts the overshoot, possibly in the middle of a word, so that callers get exactly n bytes
    // and can add up sizes.
    out.resize(n);
    return out;
}

// Stays empty when the command line selects no benchmark that needs it, which is how main knows
// whether there is a tree to delete.
std::optional<Fixture> built;

const Fixture& fixture() {
    if (built) {
        return *built;
    }
    // The lambda runs at once, and `built` is set only when it returns, so an exception on the way
    // never leaves a half-made fixture to be reused.
    built = [] {
        Fixture made;
        char pattern[] = "/tmp/dorvane-archive-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        made.root = pattern;
        // The fixed seed gives the same file contents in every run. All generators draw from this
        // one sequence, so changing the number or size of the blobs also changes the texts that
        // follow.
        std::mt19937_64 gen(42);
        // tar is started in src below, so every name in the archive begins with "plugin": the
        // single top-level directory that the strip-first-directory benchmark needs.
        const fs::path plugin = made.root / "src/plugin";
        for (int i = 0; i < 4; ++i) {
            const auto blob = randomBytes(gen, 9 * 1024 * 1024);
            writeFile(plugin / "workspace/models" / ("shard-" + std::to_string(i) + ".bin"), blob);
            made.contentBytes += static_cast<std::int64_t>(blob.size());
        }
        const auto big = words(gen, 40 * 1024 * 1024);
        writeFile(plugin / "workspace/data/corpus.txt", big);
        made.contentBytes += static_cast<std::int64_t>(big.size());
        for (int i = 0; i < 2000; ++i) {
            // Sizes run from 2048 to 10239 bytes.
            const auto small = words(gen, 2048 + gen() % 8192);
            // Spreads the files over 40 directories, 50 in each; i = 83 becomes role3/task-83.yml.
            writeFile(plugin / "workspace/roles" / ("role" + std::to_string(i % 40)) /
                          ("task-" + std::to_string(i) + ".yml"),
                      small);
            made.contentBytes += static_cast<std::int64_t>(small.size());
        }
        writeFile(plugin / "meta.yaml", "name: bench\npluginVersion: 1.0.0\n");
        made.archive = made.root / "plugin.tar.gz";
        auto tar = base::RunCommand(base::Context::Background(),
                                    base::Command{.program = "tar",
                                                  .args = {"-czf",
                                                           made.archive.string(),
                                                           "-C",
                                                           (made.root / "src").string(),
                                                           "plugin"},
                                                  .dir = "",
                                                  .env = std::nullopt});
        if (!tar.status) {
            throw std::runtime_error("tar -czf failed: " + tar.status.error().message());
        }
        fs::remove_all(made.root / "src");
        made.archiveBytes = static_cast<std::int64_t>(fs::file_size(made.archive));
        return made;
    }();
    return *built;
}

// Each iteration extracts into a fresh directory; removing the previous one
// is not timed.
template <class Extract> void runExtraction(benchmark::State& state, Extract extract) {
    // Fetched before the loop so that building the archive is not timed.
    const Fixture& f = fixture();
    // Only the path is set here. The directory does not exist when `extract` is called, so a
    // method that needs it must create it inside the timed part.
    const fs::path out = f.root / "out";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
        extract(f, out);
    }
    fs::remove_all(out);
    // The rate counts compressed bytes: a 50 MB archive extracted in half a second gives 100 MB/s,
    // however much content came out of it.
    state.SetBytesProcessed(state.iterations() * f.archiveBytes);
    state.counters["archive_MB"] = static_cast<double>(f.archiveBytes) / 1e6;
    state.counters["content_MB"] = static_cast<double>(f.contentBytes) / 1e6;
}

void BM_ExtractTarGz(benchmark::State& state) {
    runExtraction(state, [&state](const Fixture& f, const fs::path& out) {
        // Opening is part of the timed work, since tar has to open the file in each run too.
        auto reader = archive::FileReader::Open(f.archive);
        if (!reader || !archive::ExtractTarGz(*reader, out.string())) {
            state.SkipWithError("extraction failed");
        }
    });
}

void BM_ExtractTarGzStripFirstDir(benchmark::State& state) {
    runExtraction(state, [&state](const Fixture& f, const fs::path& out) {
        auto reader = archive::FileReader::Open(f.archive);
        if (!reader || !archive::ExtractTarGzStripFirstDir(*reader, out.string())) {
            state.SkipWithError("extraction failed");
        }
    });
}

// The kernel's total covers children that have ended and been waited for, and it only grows, so a
// caller needs the difference of two readings.
double childrenCPUMillis() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    // 1 s and 250000 us become 1000 + 250 = 1250 ms.
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The CPU column only counts this process; tar and the gzip it starts are
// children, whose CPU time goes to the `children_cpu_ms` counter instead.
void BM_TarXzf(benchmark::State& state) {
    const double before = childrenCPUMillis();
    runExtraction(state, [&state](const Fixture& f, const fs::path& out) {
        // tar -C needs an existing directory.
        fs::create_directories(out);
        auto tar =
            base::RunCommand(base::Context::Background(),
                             base::Command{.program = "tar",
                                           .args = {"-xzf", f.archive.string(), "-C", out.string()},
                                           .dir = "",
                                           .env = std::nullopt});
        if (!tar.status) {
            state.SkipWithError("tar -xzf failed");
        }
    });
    state.counters["children_cpu_ms"] =
        (childrenCPUMillis() - before) / static_cast<double>(state.iterations());
}

// Wall-clock time decides the iteration count and the rates. With tar this process mostly waits,
// so its own CPU time would say little about the work.
BENCHMARK(BM_ExtractTarGz)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractTarGzStripFirstDir)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarXzf)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Initialize takes the flags it knows out of argv; what is left after it is reported as
    // unrecognised.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (built) {
        // The error_code overload keeps a failed deletion from throwing after the results are
        // printed.
        std::error_code ec;
        fs::remove_all(built->root, ec);
    }
    return 0;
}
