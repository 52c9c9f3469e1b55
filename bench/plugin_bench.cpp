// Discovery over 100 plugin archives of 5 MB each: cold (a new catalogue, every
// archive hashed) against warm (a rescan by the same catalogue, whose digest
// cache recognises every archive as unchanged). The archives hold random,
// incompressible bytes, so each file really is 5 MB on disk.

#include "archive/extract.hpp"
#include "plugin/manager.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace dorvane;

constexpr int kArchives = 100;
constexpr std::size_t kPayloadBytes = 5 * 1024 * 1024;

struct Fixture {
    fs::path root; // the storage base directory
    std::int64_t totalBytes = 0;
};

void check(struct archive* a, int rc) {
    if (rc != ARCHIVE_OK) {
        throw std::runtime_error(std::string("libarchive: ") + archive_error_string(a));
    }
}

void addFile(struct archive* a, const std::string& name, const std::string& content) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    check(a, archive_write_header(a, e));
    if (archive_write_data(a, content.data(), content.size()) !=
        static_cast<la_ssize_t>(content.size())) {
        throw std::runtime_error("libarchive: short write");
    }
    archive_entry_free(e);
}

// The usual layout: one top-level directory, meta.yaml first, then the
// workspace with the payload (model weights, say).
void writePluginArchive(const fs::path& path, int index, const std::string& payload) {
    struct archive* a = archive_write_new();
    check(a, archive_write_add_filter_gzip(a));
    check(a, archive_write_set_format_pax_restricted(a));
    check(a, archive_write_open_filename(a, path.c_str()));
    std::string name = "bench-plugin-" + std::to_string(index);
    addFile(a,
            name + "/meta.yaml",
            "baseinfo:\n  name: " + name +
                "\n  pluginVersion: 1.0.0\n  description: benchmark plugin\n"
                "run:\n  executorType: ansible\n  actions:\n    deploy:\n"
                "      name: Deploy\n      playbook: site.yml\n");
    addFile(a, name + "/workspace/site.yml", "- hosts: all\n  tasks: []\n");
    addFile(a, name + "/workspace/files/weights.bin", payload);
    check(a, archive_write_close(a));
    archive_write_free(a);
}

std::optional<Fixture> built;

const Fixture& fixture() {
    if (built) {
        return *built;
    }
    Fixture made;
    char pattern[] = "/tmp/dorvane-plugin-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    made.root = pattern;
    fs::path plugins = made.root / "template" / "plugins";
    fs::create_directories(plugins);

    std::mt19937_64 gen(7);
    std::string payload(kPayloadBytes, '\0');
    for (std::size_t i = 0; i + 8 <= payload.size(); i += 8) {
        auto v = gen();
        std::memcpy(payload.data() + i, &v, 8);
    }
    // Archives installed a while ago: the digest cache does not trust
    // modification times within the last second.
    struct timespec old[2];
    ::clock_gettime(CLOCK_REALTIME, &old[0]);
    old[0].tv_sec -= 3600;
    old[1] = old[0];
    for (int i = 0; i < kArchives; ++i) {
        fs::path path = plugins / ("bench-plugin-" + std::to_string(i) + "-1.0.0.tar.gz");
        writePluginArchive(path, i, payload);
        ::utimensat(AT_FDCWD, path.c_str(), old, 0);
        made.totalBytes += static_cast<std::int64_t>(fs::file_size(path));
    }
    built = std::move(made);
    std::atexit([] { fs::remove_all(built->root); });
    return *built;
}

std::shared_ptr<plugin::PluginManagerImpl> openCatalogue(const Fixture& f) {
    auto manager = plugin::NewPluginManagerWithExtractor(
        f.root.string(), std::make_shared<archive::DefaultArchiveExtractor>());
    if (!manager) {
        throw std::runtime_error(manager.error().message());
    }
    if ((*manager)->ListPlugins().size() != kArchives) {
        throw std::runtime_error("not every archive was discovered");
    }
    return *manager;
}

// A new catalogue per iteration: its first discovery hashes every archive.
void BM_DiscoverCold(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto manager = openCatalogue(f);
        benchmark::DoNotOptimize(manager);
    }
    state.SetBytesProcessed(state.iterations() * f.totalBytes);
    state.counters["archives"] = kArchives;
}
BENCHMARK(BM_DiscoverCold)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rescans by one catalogue: every archive is recognised by path, size,
// times and inode, and neither hashed nor reopened.
void BM_DiscoverWarm(benchmark::State& state) {
    const auto& f = fixture();
    auto manager = openCatalogue(f);
    std::size_t hashed = manager->HashedArchiveCount();
    for (auto _ : state) {
        auto list = manager->DiscoverPlugins();
        if (!list || list->size() != kArchives) {
            state.SkipWithError("discovery failed");
            break;
        }
    }
    if (manager->HashedArchiveCount() != hashed) {
        state.SkipWithError("a warm rescan hashed an archive");
    }
    state.counters["archives"] = kArchives;
}
BENCHMARK(BM_DiscoverWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
