#include "base/process.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <unordered_set>
#include <utility>

extern char** environ; // NOLINT(readability-redundant-declaration)

namespace dorvane::base {

namespace {

Error syscallError(std::string_view call, int err) {
    return Error(Sprintf("%s failed: %s", call, ErrnoText(err)));
}

// The owned attribute and file-action objects of one posix_spawn call.
class SpawnSetup {
public:
    SpawnSetup() = default;
    ~SpawnSetup() {
        if (haveActions) {
            ::posix_spawn_file_actions_destroy(&actions);
        }
        if (haveAttr) {
            ::posix_spawnattr_destroy(&attr);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    Status Init(int outputFd, const std::string& dir) {
        if (int err = ::posix_spawn_file_actions_init(&actions); err != 0) {
            return std::unexpected(syscallError("posix_spawn_file_actions_init", err));
        }
        haveActions = true;
        if (int err = ::posix_spawnattr_init(&attr); err != 0) {
            return std::unexpected(syscallError("posix_spawnattr_init", err));
        }
        haveAttr = true;

        int err = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (err == 0) {
            err = ::posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
        }
        if (err == 0) {
            err = ::posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
        }
        if (err == 0 && !dir.empty()) {
            err = ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        }
        if (err == 0) {
            // Belt and braces over O_CLOEXEC: a library that opened a
            // descriptor without it must not leak it into the program.
            err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        }
        if (err != 0) {
            return std::unexpected(syscallError("posix_spawn_file_actions", err));
        }

        // The program gets a process group of its own (so that cancelling can
        // kill everything it started), no blocked signals and default
        // dispositions, whatever the server did with its own.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        err = ::posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (err == 0) {
            err = ::posix_spawnattr_setpgroup(&attr, 0);
        }
        if (err == 0) {
            err = ::posix_spawnattr_setsigmask(&attr, &none);
        }
        if (err == 0) {
            err = ::posix_spawnattr_setsigdefault(&attr, &all);
        }
        if (err != 0) {
            return std::unexpected(syscallError("posix_spawnattr", err));
        }
        return {};
    }

    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};

private:
    bool haveActions = false;
    bool haveAttr = false;
};

// Keeps the last entry for every key, in the order of those last entries.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
    std::vector<std::string> out;
    std::unordered_set<std::string_view> seen;
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
        const std::string_view entry = *it;
        const std::string_view key = entry.substr(0, entry.find('='));
        if (seen.insert(key).second) {
            out.push_back(*it);
        }
    }
    return {std::make_move_iterator(out.rbegin()), std::make_move_iterator(out.rend())};
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

Status checkExecutable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(PathError("stat", path, errno));
    }
    if (S_ISDIR(st.st_mode)) {
        return std::unexpected(Error(ErrnoText(EISDIR)));
    }
    if (::eaccess(path.c_str(), X_OK) != 0) {
        return std::unexpected(Error(ErrnoText(errno)));
    }
    return {};
}

Error execError(std::string_view name, const std::string& text) {
    return Error(Sprintf("exec: %q: %s", name, text));
}

constexpr int kDrainRounds = 16;

// Reads what is available without blocking, into `out` or, when set, into
// `sink`. Returns false at end of file.
bool drain(int fd, std::string& out, const std::function<void(std::string_view)>& sink) {
    std::array<char, 65536> buf{};
    // A program that writes without pause would keep this loop busy forever;
    // returning after a while lets the caller's poll see a cancellation.
    for (int round = 0; round < kDrainRounds; ++round) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            if (sink) {
                sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
            } else {
                out.append(buf.data(), static_cast<std::size_t>(n));
            }
            continue;
        }
        if (n == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        // EAGAIN: nothing more for now. Any other error ends the capture as
        // end of file would; the exit status still tells how the run went.
        return errno == EAGAIN;
    }
    return true;
}

Status exitStatus(int status, ProcessResult& result) {
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
        if (result.exitCode == 0) {
            return {};
        }
        return std::unexpected(
            Error(Sprintf("exit status %d", result.exitCode)).With(ExitError{result.exitCode, 0}));
    }
    if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        std::string text = "signal: " + SignalName(result.signal);
        if (WCOREDUMP(status)) {
            text += " (core dumped)";
        }
        return std::unexpected(Error(std::move(text)).With(ExitError{-1, result.signal}));
    }
    return std::unexpected(Error(Sprintf("unexpected wait status %d", status)));
}

// Whether `pid` has ended. Looks without reaping, so the pid (and with it the
// process group id) stays ours until the final waitpid.
bool hasExited(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// After a cancellation has killed the group, output still held open by a
// process outside the group (one that called setsid) must not keep the caller
// waiting forever.
constexpr auto kDrainAfterKill = std::chrono::milliseconds{500};
// Without a pidfd the loop polls for the program's exit at this interval.
constexpr int kExitPollMillis = 10;

} // namespace

std::string SignalName(int signal) {
    static const char* const kNames[] = {
        nullptr,
        "hangup",
        "interrupt",
        "quit",
        "illegal instruction",
        "trace/breakpoint trap",
        "aborted",
        "bus error",
        "floating point exception",
        "killed",
        "user defined signal 1",
        "segmentation fault",
        "user defined signal 2",
        "broken pipe",
        "alarm clock",
        "terminated",
        "stack fault",
        "child exited",
        "continued",
        "stopped (signal)",
        "stopped",
        "stopped (tty input)",
        "stopped (tty output)",
        "urgent I/O condition",
        "CPU time limit exceeded",
        "file size limit exceeded",
        "virtual timer expired",
        "profiling timer expired",
        "window changed",
        "I/O possible",
        "power failure",
        "bad system call",
    };
    if (signal > 0 && static_cast<std::size_t>(signal) < std::size(kNames)) {
        return kNames[signal];
    }
    return Sprintf("signal %d", signal);
}

std::vector<std::string> Environ() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        out.emplace_back(*e);
    }
    return out;
}

Result<std::string> LookPath(std::string_view name) {
    if (name.find('/') != std::string_view::npos) {
        if (auto ok = checkExecutable(std::string(name)); !ok) {
            return execError(name, ok.error().message());
        }
        return std::string(name);
    }
    const char* pathEnv = std::getenv("PATH");
    const std::string_view path = pathEnv != nullptr ? pathEnv : "";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view dir = end == start ? "." : path.substr(start, end - start);
        start = end + 1;
        // Built piecewise: g++ 12 at -O3 reports a false -Wrestrict when a
        // literal is assigned to the string here, which breaks Release builds.
        std::string candidate(dir);
        candidate += '/';
        candidate += name;
        if (checkExecutable(candidate)) {
            if (candidate.front() != '/') {
                return execError(name, "cannot run executable found relative to current directory");
            }
            return candidate;
        }
    }
    return execError(name, "executable file not found in $PATH");
}

ProcessResult RunCommand(const Context& ctx, const Command& command) {
    ProcessResult result;
    auto fail = [&result](Error err) {
        result.status = std::unexpected(std::move(err));
        return std::move(result);
    };

    if (auto err = ctx.Err(); !err) {
        return fail(err.error());
    }
    std::string path = command.program;
    if (path.find('/') == std::string::npos) {
        auto found = LookPath(path);
        if (!found) {
            return fail(found.error());
        }
        path = *found;
    }
    // posix_spawn reports a failed chdir as the same errno as a missing
    // program; checking first names the directory instead.
    if (!command.dir.empty()) {
        struct stat st {};
        if (::stat(command.dir.c_str(), &st) != 0) {
            return fail(PathError("chdir", command.dir, errno));
        }
    }

    std::vector<std::string> argvTexts;
    argvTexts.reserve(command.args.size() + 1);
    argvTexts.push_back(command.program);
    argvTexts.insert(argvTexts.end(), command.args.begin(), command.args.end());
    std::vector<std::string> envTexts = dedupEnv(command.env ? *command.env : Environ());
    std::vector<char*> argv = pointers(argvTexts);
    std::vector<char*> envp = pointers(envTexts);

    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        return fail(syscallError("pipe", errno));
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    // Only our end is non-blocking: the program's stdout must block as usual.
    if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
        return fail(syscallError("fcntl", errno));
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
        return fail(syscallError("eventfd", errno));
    }

    SpawnSetup setup;
    if (auto ok = setup.Init(writeEnd.get(), command.dir); !ok) {
        return fail(ok.error());
    }

    // The callback only wakes the loop below; the kill happens on this thread,
    // which is also the only one that reaps, so a reused pid is never hit.
    const int wakeFd = wake.get();
    auto registration = ctx.OnCancel([wakeFd] {
        const std::uint64_t one = 1;
        std::ignore = ::write(wakeFd, &one, sizeof one);
    });

    pid_t pid = -1;
    if (int err = ::posix_spawn(
            &pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
        err != 0) {
        return fail(Error(Sprintf("posix_spawn failed: %s: %s", path, ErrnoText(err))));
    }
    result.started = true;
    writeEnd.reset();

    // A pidfd turns the program's exit into an event poll can wait for.
    UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    bool outputOpen = true;
    bool exited = false;
    bool killed = false;
    std::chrono::steady_clock::time_point drainDeadline;
    while (outputOpen || !exited) {
        if (killed && exited && std::chrono::steady_clock::now() >= drainDeadline) {
            break;
        }
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        int outputIndex = -1;
        int exitIndex = -1;
        int wakeIndex = -1;
        if (outputOpen) {
            outputIndex = static_cast<int>(count);
            fds[count++] = {readEnd.get(), POLLIN, 0};
        }
        if (!exited && exitFd.get() >= 0) {
            exitIndex = static_cast<int>(count);
            fds[count++] = {exitFd.get(), POLLIN, 0};
        }
        if (!killed) {
            wakeIndex = static_cast<int>(count);
            fds[count++] = {wake.get(), POLLIN, 0};
        }
        int timeout = -1;
        if (!exited && exitFd.get() < 0) {
            timeout = kExitPollMillis;
        } else if (killed && exited) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                drainDeadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        if (::poll(fds.data(), count, timeout) < 0 && errno != EINTR) {
            // Cannot wait any more: stop the program rather than leave it
            // running unobserved.
            ::kill(-pid, SIGKILL);
            killed = true;
            exited = true;
            break;
        }
        if (outputIndex >= 0 && fds[outputIndex].revents != 0) {
            outputOpen = drain(readEnd.get(), result.output, command.onOutput);
            if (!outputOpen && !exited) {
                // End of output usually means the program has exited; looking
                // now saves a round through poll.
                exited = hasExited(pid);
            }
        }
        if (exitIndex >= 0 && fds[exitIndex].revents != 0) {
            exited = true;
        }
        if (!exited && exitFd.get() < 0) {
            exited = hasExited(pid);
        }
        if (wakeIndex >= 0 && fds[wakeIndex].revents != 0) {
            // The program is not reaped yet, so its pid (and with it the group
            // id) cannot have been reused.
            ::kill(-pid, SIGKILL);
            killed = true;
            drainDeadline = std::chrono::steady_clock::now() + kDrainAfterKill;
        }
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return fail(syscallError("waitpid", errno));
        }
    }
    result.status = exitStatus(status, result);
    return result;
}

} // namespace dorvane::base
