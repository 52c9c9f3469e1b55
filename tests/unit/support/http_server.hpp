#pragma once

// A real HTTP server on 127.0.0.1 for tests: tests/fixtures/repo_server.py run
// with /usr/bin/python3. It serves the files under `root` (a directory serves
// its "_index" file) and answers errors, slow answers, cut-short bodies and
// redirects under the "/_/" path prefixes that the script documents. The
// server is stopped when the object is destroyed.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace dorvane::testing {

class FixtureHttpServer {
public:
    // Starts the server; throws std::runtime_error when it does not come up.
    explicit FixtureHttpServer(std::filesystem::path root);
    ~FixtureHttpServer();
    FixtureHttpServer(const FixtureHttpServer&) = delete;
    FixtureHttpServer& operator=(const FixtureHttpServer&) = delete;

    int port() const { return listenPort; }
    // "http://127.0.0.1:<port>"
    std::string URL() const;
    // "METHOD /path?query" of every request received so far, in order.
    std::vector<std::string> Requests() const;
    void ClearRequests() const;

private:
    std::filesystem::path root;
    std::filesystem::path logDir;
    pid_t pid = -1;
    int output = -1;
    int listenPort = 0;
};

} // namespace dorvane::testing
