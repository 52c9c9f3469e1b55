#include "base/process.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <unordered_set>
#include <utility>

extern char** environ; // NOLINT(readability-redundant-declaration)

namespace dorvane::base {

namespace {

Error syscallError(std::string_view call, int err) {
    return Error(Sprintf("%s failed: %s", call, ErrnoText(err)));
}

// What the forked supervisor and program need, prepared before the fork: after
// it only async-signal-safe system calls run in the child.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* dir = nullptr; // null: stay
    int outputFd = -1;
    int reportFd = -1; // close-on-exec, at least 3
    pid_t parent = 0;
};

// The signal the supervisor asks for when its parent dies.
constexpr int kParentGone = SIGHUP;
// Exit status of a child that failed before exec (the report pipe says why).
constexpr int kSetupFailed = 127;

// Sends the errno of a failed step to the parent and ends the child.
[[noreturn]] void childFail(int reportFd, int err) {
    std::ignore = ::write(reportFd, &err, sizeof err);
    ::_exit(kSetupFailed);
}

void setAllSignals(int how) {
    sigset_t set;
    sigfillset(&set);
    ::sigprocmask(how, &set, nullptr);
}

void defaultDispositions() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::sigaction(sig, &dfl, nullptr);
        }
    }
}

// The program's side: standard descriptors, directory, default signals, then
// exec. Dies with the supervisor.
[[noreturn]] void runProgram(const ChildPlan& plan, pid_t supervisor) {
    defaultDispositions();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != supervisor) {
        childFail(plan.reportFd, errno == 0 ? ESRCH : errno);
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(plan.outputFd, 1) < 0 ||
        ::dup2(plan.outputFd, 2) < 0) {
        childFail(plan.reportFd, errno);
    }
    if (plan.dir != nullptr && ::chdir(plan.dir) != 0) {
        childFail(plan.reportFd, errno);
    }
    // Belt and braces over O_CLOEXEC: a library that opened a descriptor
    // without it must not leak it into the program. The report pipe stays
    // until exec closes it.
    const auto report = static_cast<unsigned>(plan.reportFd);
    if (report > 3) {
        ::close_range(3, report - 1, 0);
    }
    ::close_range(report + 1, ~0U, 0);
    setAllSignals(SIG_UNBLOCK);
    ::execve(plan.path, plan.argv, plan.envp);
    childFail(plan.reportFd, errno);
}

// The group leader: starts the program, waits for it and ends the way it
// ended; when the server dies first, kills the whole group (itself included).
[[noreturn]] void runSupervisor(const ChildPlan& plan) {
    setAllSignals(SIG_BLOCK);
    if (::setpgid(0, 0) != 0) {
        childFail(plan.reportFd, errno);
    }
    if (::prctl(PR_SET_PDEATHSIG, kParentGone) != 0) {
        childFail(plan.reportFd, errno);
    }
    if (::getppid() != plan.parent) {
        childFail(plan.reportFd, ESRCH);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, nullptr); // SIG_IGN would reap the program behind our back
    const pid_t self = ::getpid();
    // vfork: the program borrows this copy of the server until its exec
    // instead of copying it once more. It runs only system calls on its own
    // stack frames, and this process waits for the exec (or its failure).
    const pid_t program = ::vfork();
    if (program < 0) {
        childFail(plan.reportFd, errno);
    }
    if (program == 0) {
        runProgram(plan, self);
    }
    // The supervisor holds no descriptor: the output pipe must reach end of
    // file when the program's group is done with it.
    ::close_range(0, ~0U, 0);
    // Passing a crash signal on must not dump this copy of the server.
    const struct rlimit noCore {};
    ::setrlimit(RLIMIT_CORE, &noCore);

    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGCHLD);
    sigaddset(&wanted, kParentGone);
    for (;;) {
        siginfo_t info{};
        const int sig = ::sigwaitinfo(&wanted, &info);
        if (sig == kParentGone && ::getppid() != plan.parent) {
            ::kill(0, SIGKILL);
            ::_exit(kSetupFailed);
        }
        if (sig != SIGCHLD) {
            continue;
        }
        int status = 0;
        if (::waitpid(program, &status, WNOHANG) != program) {
            continue;
        }
        if (WIFEXITED(status)) {
            ::_exit(WEXITSTATUS(status));
        }
        if (WIFSIGNALED(status)) {
            const int ended = WTERMSIG(status);
            ::sigaction(ended, &dfl, nullptr);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, ended);
            ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
            ::kill(self, ended);
            ::_exit(128 + ended);
        }
    }
}

// The supervisor runs only async-signal-safe calls, so the fork handlers that
// make malloc and stdio usable in a child are skipped (they lock every arena
// in the server first). The sanitizers keep their own state consistent only
// through fork(), so their builds take it.
pid_t forkSupervisor() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return ::fork();
#else
    return ::_Fork();
#endif
}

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
    std::array<char, 65536> buf; // filled by read: no need to clear it first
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
// How long a stopped run waits for the SIGKILLed members of its group to go.
constexpr auto kAwaitGroupGone = std::chrono::milliseconds{2000};
// Without a pidfd the loop polls for the program's exit at this interval.
constexpr int kExitPollMillis = 10;

struct StatFields {
    char state = '?';
    int pgrp = 0;
    std::uint64_t startTicks = 0;
};

// Fields 5 (process group) and 22 (start time) of /proc/<pid>/stat. The
// command name in field 2 may hold blanks and parentheses, so counting starts
// after its last ')'.
std::optional<StatFields> readStat(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!in || !std::getline(in, text)) {
        return std::nullopt;
    }
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    StatFields out;
    // After the name: state(3) ppid(4) pgrp(5) ... starttime(22).
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 3) {
            out.state = field.front();
        } else if (index == 5) {
            out.pgrp = static_cast<int>(std::strtol(field.c_str(), nullptr, 10));
        } else if (index == 22) {
            out.startTicks = std::strtoull(field.c_str(), nullptr, 10);
            return out;
        }
    }
    return std::nullopt;
}

// Process IDs of the live (not zombie) members of process group `pgid`.
std::vector<int> groupMembers(int pgid) {
    std::vector<int> members;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const int pid = static_cast<int>(std::strtol(name.c_str(), nullptr, 10));
        if (auto info = readStat(pid); info && info->state != 'Z' && info->pgrp == pgid) {
            members.push_back(pid);
        }
    }
    return members;
}

// A SIGKILL takes effect a moment after kill() returns. A stopped run is
// reported once its group is really gone (bounded: a process stuck in the
// kernel cannot hold the caller forever).
void awaitGroupGone(int pgid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!groupMembers(pgid).empty() && std::chrono::steady_clock::now() < deadline) {
        ::usleep(2000);
    }
}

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
    // The children report a failure before exec through this pipe; its write
    // end is kept above the standard descriptors the program gets.
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        return fail(syscallError("pipe", errno));
    }
    UniqueFd reportRead(ends[0]);
    UniqueFd reportWrite(::fcntl(ends[1], F_DUPFD_CLOEXEC, 3));
    ::close(ends[1]);
    if (reportWrite.get() < 0) {
        return fail(syscallError("fcntl", errno));
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
        return fail(syscallError("eventfd", errno));
    }

    // The callbacks only wake the loop below; signals are sent on this thread,
    // which is also the only one that reaps, so a reused pid is never hit.
    const int wakeFd = wake.get();
    auto wakeLoop = [wakeFd] {
        const std::uint64_t one = 1;
        std::ignore = ::write(wakeFd, &one, sizeof one);
    };
    auto registration = ctx.OnCancel(wakeLoop);
    auto stopRegistration = command.stop.OnCancel(wakeLoop);

    ChildPlan plan;
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.dir = command.dir.empty() ? nullptr : command.dir.c_str();
    plan.outputFd = writeEnd.get();
    plan.reportFd = reportWrite.get();
    plan.parent = ::getpid();
    const pid_t pid = forkSupervisor();
    if (pid < 0) {
        return fail(Error(Sprintf("posix_spawn failed: %s: %s", path, ErrnoText(errno))));
    }
    if (pid == 0) {
        runSupervisor(plan);
    }
    writeEnd.reset();
    reportWrite.reset();
    const auto startedAt = std::chrono::steady_clock::now();
    {
        // End of file: the program was exec'd. A number: the errno of the
        // step that failed.
        int err = 0;
        ssize_t n = 0;
        while ((n = ::read(reportRead.get(), &err, sizeof err)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof err)) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return fail(Error(Sprintf("posix_spawn failed: %s: %s", path, ErrnoText(err))));
        }
    }
    result.started = true;
    if (command.onStart) {
        ProcessGroupRecord record;
        record.pgid = pid;
        record.startTicks = ProcessStartTicks(pid).value_or(0);
        record.bootID = BootID();
        command.onStart(record);
    }

    // A pidfd turns the program's exit into an event poll can wait for.
    UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> limitAt;
    if (command.timeout) {
        limitAt = startedAt + *command.timeout;
    }
    std::optional<Clock::time_point> killAt; // SIGKILL after SIGTERM's grace
    bool outputOpen = true;
    bool exited = false;
    bool terminating = false; // SIGTERM sent; the group gets SIGKILL later
    bool killed = false;
    Clock::time_point drainDeadline;
    // The program has not been reaped when these run, so its pid (and with it
    // the group id) cannot have been reused.
    auto killGroup = [&] {
        ::kill(-pid, SIGKILL);
        killed = true;
        drainDeadline = Clock::now() + kDrainAfterKill;
    };
    auto terminate = [&] {
        if (terminating || killed) {
            return;
        }
        terminating = true;
        ::kill(-pid, SIGTERM);
        killAt = Clock::now() + command.grace;
    };
    while (outputOpen || !exited) {
        const auto now = Clock::now();
        if (killed && exited && now >= drainDeadline) {
            break;
        }
        if (!killed && !terminating && limitAt && now >= *limitAt) {
            result.timedOut = true;
            terminate();
        }
        if (!killed && killAt && now >= *killAt) {
            killGroup();
        }
        if (!killed && terminating && exited) {
            // The program has ended; what it left running in its group goes.
            killGroup();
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
        std::optional<Clock::time_point> next;
        auto sooner = [&next](Clock::time_point t) {
            if (!next || t < *next) {
                next = t;
            }
        };
        if (!killed && !terminating && limitAt) {
            sooner(*limitAt);
        }
        if (!killed && killAt) {
            sooner(*killAt);
        }
        if (killed && exited) {
            sooner(drainDeadline);
        }
        int timeout = -1;
        if (next) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        if (!exited && exitFd.get() < 0 && (timeout < 0 || timeout > kExitPollMillis)) {
            timeout = kExitPollMillis;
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
            std::uint64_t wakes = 0;
            std::ignore = ::read(wake.get(), &wakes, sizeof wakes);
            if (ctx.Cancelled()) {
                killGroup();
            } else if (command.stop.Cancelled() && !result.timedOut) {
                result.stopped = true;
                terminate();
            }
        }
    }

    if (terminating && !killed) {
        // The program ended on SIGTERM while its output closed: what it left
        // running in its group goes too.
        ::kill(-pid, SIGKILL);
        killed = true;
    }
    if (killed) {
        // The leader is not reaped yet, so no other group can carry its id.
        awaitGroupGone(pid, kAwaitGroupGone);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return fail(syscallError("waitpid", errno));
        }
    }
    result.status = exitStatus(status, result);
    if (result.timedOut && !ctx.Cancelled()) {
        result.status = std::unexpected(
            Error("timed out after " +
                  FormatDuration(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(*command.timeout)))
                .With(TimedOut{*command.timeout}));
    }
    return result;
}

std::optional<std::uint64_t> ProcessStartTicks(int pid) {
    auto info = readStat(pid);
    if (!info) {
        return std::nullopt;
    }
    return info->startTicks;
}

std::string BootID() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

int KillRecordedGroup(const ProcessGroupRecord& record) {
    if (record.pgid <= 1 || record.bootID.empty() || record.bootID != BootID()) {
        return 0;
    }
    int signalled = 0;
    // Members may fork while they are being killed: look again until the
    // group is empty (or a few rounds have passed).
    for (int round = 0; round < 5; ++round) {
        if (auto leader = readStat(record.pgid);
            leader && leader->startTicks != record.startTicks) {
            return signalled; // the id belongs to another process now
        }
        std::vector<int> members;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const int pid = static_cast<int>(std::strtol(name.c_str(), nullptr, 10));
            // A zombie has died already; only its parent has not collected it.
            if (auto info = readStat(pid); info && info->state != 'Z' &&
                                           info->pgrp == record.pgid &&
                                           info->startTicks >= record.startTicks) {
                members.push_back(pid);
            }
        }
        if (members.empty()) {
            break;
        }
        for (const int pid : members) {
            // The pidfd pins the process: checked again through it, the
            // signal cannot reach a process that took the pid meanwhile.
            UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            if (handle.get() < 0) {
                continue;
            }
            auto info = readStat(pid);
            if (!info || info->state == 'Z' || info->pgrp != record.pgid ||
                info->startTicks < record.startTicks) {
                continue;
            }
            if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) == 0) {
                ++signalled;
            }
        }
        // Give the kills a moment to land before looking again.
        ::usleep(10000);
    }
    return signalled;
}

} // namespace dorvane::base
