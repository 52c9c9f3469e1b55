// Template catalogue benchmarks: search over a large cached catalogue, the
// local check of an installed plugin, and a template update against loopback
// repositories.

#include "base/hash.hpp"
#include "log/logger.hpp"
#include "models/codec.hpp"
#include "repo/repo_config.hpp"
#include "repo/source_client.hpp"
#include "storage/layout.hpp"
#include "template/installed.hpp"
#include "template/metadata_cache.hpp"
#include "template/updater.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace dorvane;

// A fresh directory, removed at the end of the benchmark.
class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and holds the real path only after the call succeeds.
        std::string pattern = (fs::temp_directory_path() / "dorvane-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root = pattern;
    }
    ~ScratchDir() {
        // With an error_code, a failed removal is not thrown as a filesystem_error out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // A copy would name the same directory, and whichever object died first would delete it under
    // the other.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    fs::path root;
};

// Creates missing parent directories first, because ofstream creates only the file. The temporary
// stream is closed at the end of its statement, so the text is on its way to disk before a caller
// goes on to age() the file.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Caches are normally written by an update long before they are searched.
void age(const fs::path& path) {
    // The pair is access time, then modification time, both set 60 seconds back. This has to
    // follow the write, which would set the modification time to now again.
    const timespec times[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

const char* const kWords[] = {"nginx",
                              "redis",
                              "postgres",
                              "kafka",
                              "vllm",
                              "triton",
                              "llama",
                              "mistral",
                              "whisper",
                              "grafana",
                              "loki",
                              "minio"};

// Everything is derived from the source and the index, so the same arguments give the same
// catalogue on each run. For source s0, index 997 gives 997 % 12 = 1, so the name is s0-redis-997.
// It also gives 997 % 5 = 2, so the kind is plugin, and 997 % 7 = 3, so the version is 1.3.0.
std::vector<models::RepoItem> makeItems(const std::string& source, int count) {
    std::vector<models::RepoItem> items;
    items.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        models::RepoItem item;
        // The 12 here and in the description is the length of kWords; change them together, or the
        // index may run past the array.
        const std::string word = kWords[i % 12];
        item.Name = source + "-" + word + "-" + std::to_string(i);
        item.ID = "id-" + item.Name;
        item.DisplayName = "Deploy " + word + " service " + std::to_string(i);
        item.Kind = i % 5 == 0 ? "scenario" : "plugin";
        item.PluginVersion = "1." + std::to_string(i % 7) + ".0";
        // This is the hash of the name, not of an archive, so a benchmark that needs a file
        // matching its checksum has to overwrite it.
        item.Checksum = base::Sha256Hex(item.Name);
        // The offset of 5 puts a second word in each item. Index 7 is a mistral item whose
        // description mentions nginx, since (7 + 5) % 12 = 0.
        item.Description = std::string("Installs and configures ") + kWords[(i + 5) % 12] +
                           std::string(" on the target hosts with sensible defaults");
        item.Author = "bench";
        items.push_back(std::move(item));
    }
    return items;
}

// Repository list with `sources` enabled sources s0, s1, ... at `baseURL`/<id>.
std::string writeConf(const fs::path& dir, int sources, const std::string& baseURL) {
    repo::RepoConfig config;
    for (int i = 0; i < sources; ++i) {
        const std::string id = "s" + std::to_string(i);
        config.Sources.push_back({id, id, baseURL + "/" + id, true});
    }
    const auto path = dir / "repo.conf";
    if (!repo::SaveRepoConfig(path, config)) {
        throw std::runtime_error("cannot write repo.conf");
    }
    return path.string();
}

// A client that must not be called: the benchmarks that use it need no network.
class CountingClient : public repo::RepoClient {
public:
    base::Result<repo::DownloadedItem> DownloadItem(const std::string&,
                                                    const std::string&,
                                                    const std::string&,
                                                    const std::string&,
                                                    const std::filesystem::path&) const override {
        ++calls;
        return base::Error("no network in this benchmark");
    }
    base::Result<std::vector<models::RepoItem>>
    FetchRepoMetadata(const std::string&, const std::string&) const override {
        ++calls;
        return base::Error("no network in this benchmark");
    }
    // Mutable because the overrides that count are const, and atomic so that the count holds if
    // calls come from several threads.
    mutable std::atomic<int> calls{0};
};

// A tiny HTTP/1.1 server on 127.0.0.1 answering GET requests from a fixed
// table of paths, one connection at a time, each closed after its answer.
class LoopbackServer {
public:
    explicit LoopbackServer(std::map<std::string, std::string> table) : routes(std::move(table)) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which makes the kernel pick a free one.
        // getsockname then reads the chosen port back into addr.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port = ntohs(addr.sin_port);
        // Started last, because serve() uses the listener as soon as it runs.
        worker = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~LoopbackServer() {
        // The worker has to be finished before the listener is closed, or it could poll a
        // descriptor that is gone or already reused.
        worker.request_stop();
        worker.join();
        ::close(listener);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
    long requests() const { return served.load(); }

private:
    void serve(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            pollfd p{listener, POLLIN, 0};
            // The 50 ms timeout bounds how long an idle worker takes to notice a stop request.
            // Timeouts and poll errors both lead back to the loop condition.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                continue;
            }
            answer(conn);
            ::close(conn);
        }
    }

    // Reads up to the blank line that ends the headers and ignores any body, which is enough for
    // GET. The caller closes the connection on each way out.
    void answer(int conn) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(conn, buf, sizeof buf);
            // A peer that closes or fails before its headers are complete gets no answer and is
            // not counted in served.
            if (n <= 0) {
                return;
            }
            // Searching the whole accumulated text finds the blank line even when it is split
            // between two reads.
            request.append(buf, static_cast<std::size_t>(n));
        }
        // Counted before the lookup, so requests that end in a 404 are included.
        ++served;
        // The path lies between the first two spaces. In "GET /s0/api/v1/s0 HTTP/1.1" it starts at
        // 4 and the next space is at 17, giving 13 characters.
        const auto start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        const auto it = routes.find(path);
        const std::string body = it == routes.end() ? "404 page not found" : it->second;
        const std::string head =
            std::string(it == routes.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        const std::string out = head + body;
        std::string_view rest = out;
        // write may accept only part of a large body, so the rest is sent from where it stopped.
        while (!rest.empty()) {
            const ssize_t n = ::write(conn, rest.data(), rest.size());
            if (n <= 0) {
                return;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    std::map<std::string, std::string> routes;
    int listener = -1;
    int port = 0;
    // Atomic because the worker increments it while the benchmark thread may read it through
    // requests().
    std::atomic<long> served{0};
    std::jthread worker;
};

// ---- SearchTemplates over 10,000 cached items from 3 sources ---------------

void searchSetup(const fs::path& dir, std::string& conf) {
    // The address only fills in the configuration: the searches that use this setup run with
    // CountingClient, which opens no connection.
    conf = writeConf(dir, 3, "http://127.0.0.1:9");
    // 3334 + 3333 + 3333 makes the 10,000 items.
    const int perSource[] = {3334, 3333, 3333};
    for (int i = 0; i < 3; ++i) {
        const std::string id = "s" + std::to_string(i);
        // The "base" directory has to match the baseDir the benchmarks pass to SearchTemplates.
        const auto path = storage::Layout(dir / "base").RepoCacheFile(id);
        writeFile(path, templates::EncodeCacheRecord(id, makeItems(id, perSource[i])));
        age(path);
    }
}

// Steady state: the decoded cache files are kept between searches.
void BM_SearchTemplates(benchmark::State& state) {
    ScratchDir dir;
    std::string conf;
    searchSetup(dir.root, conf);
    // One updater serves all iterations, so what it keeps from the first search is there for the
    // later ones.
    templates::TemplateUpdater updater(std::make_shared<CountingClient>(),
                                       std::make_shared<repo::DefaultRepoConfigProvider>(conf));
    const std::string baseDir = (dir.root / "base").string();
    std::size_t found = 0;
    for (auto _ : state) {
        // The generated items hold the word only in lower case, so this query finds matches only
        // when case is ignored.
        auto items = updater.SearchTemplates(conf, baseDir, "NGINX");
        found = items->size();
        benchmark::DoNotOptimize(items);
    }
    state.counters["matches"] = static_cast<double>(found);
}
BENCHMARK(BM_SearchTemplates)->Unit(benchmark::kMillisecond);

// First search after an update: every cache file is decoded.
void BM_SearchTemplatesCold(benchmark::State& state) {
    ScratchDir dir;
    std::string conf;
    searchSetup(dir.root, conf);
    const std::string baseDir = (dir.root / "base").string();
    for (auto _ : state) {
        // A new updater per iteration starts with nothing decoded. Its construction and
        // destruction fall inside the timed loop.
        templates::TemplateUpdater updater(std::make_shared<CountingClient>(),
                                           std::make_shared<repo::DefaultRepoConfigProvider>(conf));
        auto items = updater.SearchTemplates(conf, baseDir, "NGINX");
        benchmark::DoNotOptimize(items);
    }
}
BENCHMARK(BM_SearchTemplatesCold)->Unit(benchmark::kMillisecond);

// The first search after an update: the update keeps what it wrote, so the
// search decodes nothing.
void BM_SearchAfterUpdate(benchmark::State& state) {
    std::map<std::string, std::string> routes;
    const int perSource[] = {3334, 3333, 3333};
    for (int i = 0; i < 3; ++i) {
        const std::string id = "s" + std::to_string(i);
        models::RepoMetadata m;
        m.Items = makeItems(id, perSource[i]);
        // The key has to equal the requested path exactly, such as /s0/api/v1/s0, or the server
        // answers 404.
        routes["/" + id + "/api/v1/" + id] = models::ToJSON(m);
    }
    // Created before the configuration, which needs the port chosen by the kernel.
    LoopbackServer server(routes);
    ScratchDir dir;
    const std::string conf = writeConf(dir.root, 3, server.URL());
    templates::TemplateUpdater updater(std::make_shared<repo::OnlineSourceClient>(),
                                       std::make_shared<repo::DefaultRepoConfigProvider>(conf));
    const std::string baseDir = (dir.root / "base").string();
    for (auto _ : state) {
        // The update is kept out of the measurement. It runs on the same updater as the search,
        // which is how the search can find what the update kept.
        state.PauseTiming();
        if (!updater.Update(conf, baseDir)) {
            state.SkipWithError("update failed");
            // SkipWithError does not leave the loop by itself.
            break;
        }
        state.ResumeTiming();
        auto items = updater.SearchTemplates(conf, baseDir, "NGINX");
        benchmark::DoNotOptimize(items);
    }
}
BENCHMARK(BM_SearchAfterUpdate)->Unit(benchmark::kMillisecond);

// ---- EnsureItemExists for a present and verified plugin --------------------

void ensureBench(benchmark::State& state, bool cold) {
    ScratchDir dir;
    const std::string conf = writeConf(dir.root, 1, "http://127.0.0.1:9");
    const fs::path baseDir = dir.root / "base";
    auto items = makeItems("s0", 1000);
    // A reference into items, so the changes to kind and checksum reach the cache record only
    // because they come before it is encoded.
    models::RepoItem& target = items[997];
    const std::string bytes = "archive bytes";
    target.Kind = "plugin";
    // The catalogue, the digest entry and the archive on disk all have to agree on this hash for
    // the plugin to count as verified.
    target.Checksum = base::Sha256Hex(bytes);
    const auto cachePath = storage::Layout(baseDir).RepoCacheFile("s0");
    writeFile(cachePath, templates::EncodeCacheRecord("s0", items));
    age(cachePath);
    // For this target the file is s0-redis-997-1.3.0.tar.gz.
    writeFile(storage::Layout(baseDir).TemplatePluginsDir() /
                  (target.Name + "-" + target.PluginVersion + ".tar.gz"),
              bytes);
    templates::Digest digest;
    // Other entries from indexes 0 to 49, which cannot include the target at 997.
    for (int i = 0; i < 50; ++i) {
        templates::DigestEntry e;
        e.Name = items[static_cast<std::size_t>(i)].Name;
        e.Checksum = items[static_cast<std::size_t>(i)].Checksum;
        digest[templates::DigestKey(e.Name, "1.0.0")] = e;
    }
    templates::DigestEntry entry;
    entry.Name = target.Name;
    entry.Kind = "plugin";
    entry.Checksum = target.Checksum;
    entry.PluginVersion = target.PluginVersion;
    digest[templates::DigestKey(target.Name, target.PluginVersion)] = entry;
    templates::writeDigestFile(storage::Layout(baseDir).TemplateDigest(), digest);

    auto client = std::make_shared<CountingClient>();
    auto provider = std::make_shared<repo::DefaultRepoConfigProvider>(conf);
    templates::TemplateUpdater warm(client, provider);
    for (auto _ : state) {
        // The cold case builds an updater inside the timed loop, while the warm case reuses one.
        // Both share the client, so its counter covers either.
        if (cold) {
            templates::TemplateUpdater fresh(client, provider);
            benchmark::DoNotOptimize(fresh.EnsureItemExists(
                target.Name, target.PluginVersion, "plugin", baseDir, false));
        } else {
            benchmark::DoNotOptimize(
                warm.EnsureItemExists(target.Name, target.PluginVersion, "plugin", baseDir, false));
        }
    }
    // The total over the whole loop, not per iteration; 0 means that no check went to the client.
    state.counters["requests"] = client->calls.load();
}

void BM_EnsureItemExistsPresent(benchmark::State& state) {
    ensureBench(state, false);
}
BENCHMARK(BM_EnsureItemExistsPresent)->Unit(benchmark::kMicrosecond);

void BM_EnsureItemExistsPresentCold(benchmark::State& state) {
    ensureBench(state, true);
}
BENCHMARK(BM_EnsureItemExistsPresentCold)->Unit(benchmark::kMicrosecond);

// ---- Update against 3 loopback sources of 1,000 items each -----------------

void BM_Update(benchmark::State& state) {
    std::map<std::string, std::string> routes;
    for (int i = 0; i < 3; ++i) {
        const std::string id = "s" + std::to_string(i);
        models::RepoMetadata m;
        m.SchemaVersion = "1.0";
        m.RepoName = id;
        m.Items = makeItems(id, 1000);
        // Has to equal the count passed to makeItems.
        m.TotalCount = 1000;
        routes["/" + id + "/api/v1/" + id] = models::ToJSON(m);
    }
    LoopbackServer server(routes);
    ScratchDir dir;
    const std::string conf = writeConf(dir.root, 3, server.URL());
    templates::TemplateUpdater updater(std::make_shared<repo::OnlineSourceClient>(),
                                       std::make_shared<repo::DefaultRepoConfigProvider>(conf));
    const std::string baseDir = (dir.root / "base").string();
    std::int64_t updated = 0;
    for (auto _ : state) {
        auto result = updater.Update(conf, baseDir);
        // Holds the last iteration's result, with -1 marking a failed update.
        updated = result ? result->Updated : -1;
    }
    state.counters["updated"] = static_cast<double>(updated);
    // With three sources, a value of 3 means one request per source and update.
    state.counters["requests_per_update"] =
        static_cast<double>(server.requests()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Update)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    dorvane::log::SetGlobalLogLevel("ERROR");
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv, so anything left over is a mistyped or
    // unsupported option and ends the run before any benchmark starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
