/*
 * Runs a Python script as a child process and learns its port over a pipe. The constructor makes a
 * log directory, spawns the script with standard output on the pipe, and blocks until the first
 * line arrives. After that the pipe is left unread, and Requests and ClearRequests work on the log
 * file whose path the script was given. The destructor ends and reaps the child before it deletes
 * the log directory.
 */
#include "support/http_server.hpp"

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace dorvane::testing {

namespace {

constexpr int kStartTimeoutMs = 15'000;

// Reads the first line the child prints, waiting at most kStartTimeoutMs.
std::string readFirstLine(int fd) {
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kStartTimeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            throw std::runtime_error("test HTTP server did not report its port in time");
        }
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        // Zero means end of file. The parent closes its own write end after the spawn, so a child
        // that dies early shows up here at once instead of using up the timeout.
        if (n <= 0) {
            throw std::runtime_error("test HTTP server exited before reporting its port");
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

} // namespace

FixtureHttpServer::FixtureHttpServer(std::filesystem::path serveRoot) : root(std::move(serveRoot)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "dorvane-http-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    logDir = pattern;
    const std::string script = (FixturesDir() / "repo_server.py").string();
    const std::string log = (logDir / "requests.log").string();
    const std::string rootText = root.string();

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The descriptor made by dup2 stays open across exec, while the two pipe ends themselves are
    // close-on-exec and vanish in the child.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // Port 0 lets the system pick a free port, which is why it has to be read back. With -u Python
    // does not buffer its output, so the port line is not held back.
    std::vector<std::string> args = {
        "/usr/bin/python3", "-u", script, "--port", "0", "--root", rootText, "--log", log};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive and unchanged until the spawn.
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    output = fds[0];
    if (rc != 0) {
        pid = -1;
        throw std::runtime_error("cannot start /usr/bin/python3");
    }
    // A constructor that throws gets no destructor call, so the child is killed and reaped here,
    // also when the line is not a number and stoi throws.
    try {
        listenPort = std::stoi(readFirstLine(output));
    } catch (...) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        throw;
    }
}

FixtureHttpServer::~FixtureHttpServer() {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    if (output >= 0) {
        ::close(output);
    }
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(logDir, ec);
}

std::string FixtureHttpServer::URL() const {
    return "http://127.0.0.1:" + std::to_string(listenPort);
}

std::vector<std::string> FixtureHttpServer::Requests() const {
    std::vector<std::string> lines;
    std::ifstream in(logDir / "requests.log");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void FixtureHttpServer::ClearRequests() const {
    std::ofstream(logDir / "requests.log", std::ios::trunc);
}

} // namespace dorvane::testing
