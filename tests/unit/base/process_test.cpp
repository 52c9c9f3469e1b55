/*
 * Runs real shell processes to pin down how commands are started, captured, stopped and reported,
 * and how an executable is found in PATH. Simple runs go through runShell; tests that need a sink,
 * a stop context, a time limit or a start callback build the Command themselves. Tests that end a
 * program from outside while its helper sleeps share a handshake: the script writes a pid to a
 * file in a temporary directory, a loop polls until that file has content, and then the cancel or
 * kill is issued. Where a whole group must die, that pid is handed to processGone. Expected error
 * texts are compared literally, so rewording a message breaks these tests.
 */
#include "base/format.hpp"
#include "base/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace dorvane::base {
namespace {

using namespace std::chrono_literals;

// The script travels as one argument after -c, so redirections, background jobs and $$ are
// interpreted by the shell and not by RunCommand.
ProcessResult runShell(const std::string& script, const Context& ctx = Context::Background()) {
    return RunCommand(ctx, Command{.program = "/bin/sh", .args = {"-c", script}});
}

using dorvane::testing::ScopedEnv;

// Polls up to 200 times with 10 ms pauses, so a surviving process makes it return false after
// about two seconds. It returns true as soon as the pid is unknown or belongs to a zombie.
bool processGone(pid_t pid) {
    // The killed grandchild is reaped by init soon after, not at once.
    for (int i = 0; i < 200; ++i) {
        // Signal 0 delivers nothing and only checks whether the pid can be signalled. Failure
        // alone is not enough: EPERM would mean that the process still exists, so ESRCH is
        // required.
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        }
        std::string stat;
        // The process can vanish between the kill check and this open. Then stat stays empty, the
        // zombie test fails, and the next round sees ESRCH.
        if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
            char buf[512] = {};
            // Reading one byte less than the buffer holds keeps its last zero byte in place, so
            // buf is a terminated string when assigned to stat.
            std::ignore = std::fread(buf, 1, sizeof buf - 1, f);
            std::fclose(f);
            stat = buf;
        }
        // A zombie has died already; only its parent has not collected it yet.
        if (auto close = stat.rfind(')');
            close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') {
            // The state letter sits two characters after the closing parenthesis: in "123 (sleep)
            // Z 1" that is index 10, and the letter is at 12. The search runs from the end because
            // a command name may itself contain parentheses.
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(RunCommand, CombinedOutputKeepsTheOrderWritten) {
    const auto result = runShell("echo out1; echo err1 >&2; printf out2; echo err2 >&2; echo");
    ASSERT_TRUE(result.status) << result.status.error().message();
    // printf adds no newline, so out2 and err2 share a line. The last bare echo supplies the empty
    // line at the end.
    EXPECT_EQ(result.output, "out1\nerr1\nout2err2\n\n");
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 0);
}

TEST(RunCommand, CapturesLargeOutputWhole) {
    // Three million bytes exceed what a pipe buffers by default, so the script can finish only if
    // its output is drained while it runs. The zero bytes also show that output is measured by
    // length and not cut at a terminator.
    const auto result = runShell("head -c 3000000 /dev/zero; echo tail >&2");
    ASSERT_TRUE(result.status) << result.status.error().message();
    // 3000000 zero bytes plus the five of "tail\n". This has to be an ASSERT, because substr below
    // throws if the output is shorter than its start position.
    ASSERT_EQ(result.output.size(), 3000005U);
    EXPECT_EQ(result.output.substr(3000000), "tail\n");
}

// With a sink, every byte reaches it in order and nothing is collected; a
// program that never pauses its output can still be cancelled.
TEST(RunCommand, OutputSinkGetsEveryPieceAsItIsRead) {
    std::string seen;
    std::size_t largest = 0;
    int pieces = 0;
    const auto result =
        RunCommand(Context::Background(),
                   Command{.program = "/bin/sh",
                           .args = {"-c", "head -c 3000000 /dev/zero | tr '\\0' x; echo tail >&2"},
                           .onOutput = [&](std::string_view piece) {
                               // The piece is a view, so its bytes are copied at once and the view
                               // is not kept beyond the call.
                               seen.append(piece);
                               largest = std::max(largest, piece.size());
                               ++pieces;
                           }});
    ASSERT_TRUE(result.status) << result.status.error().message();
    EXPECT_TRUE(result.output.empty());
    EXPECT_EQ(seen, std::string(3000000, 'x') + "tail\n");
    // With at most 65536 bytes a piece, 3000005 bytes need at least 46 calls. The next check asks
    // only for more than one, which rules out delivery in a single block at the end.
    EXPECT_LE(largest, 65536U);
    EXPECT_GT(pieces, 1);

    auto [ctx, cancel] = WithCancel(Context::Background());
    std::size_t received = 0;
    // yes never ends by itself, so this call returns only if the cancel works. The cancel is
    // issued from inside the sink, and pieces arriving after the threshold issue it again, so it
    // must tolerate both.
    const auto flood = RunCommand(ctx,
                                  Command{.program = "/bin/sh",
                                          .args = {"-c", "yes flood"},
                                          .onOutput = [&](std::string_view piece) {
                                              received += piece.size();
                                              if (received > 4000000) {
                                                  cancel();
                                              }
                                          }});
    EXPECT_EQ(flood.status.error().message(), "signal: killed");
}

// An ordinary exit has its code and signal 0; death by a signal has exit code -1 and the signal's
// number.
struct EndCase {
    std::string name;
    std::string script;
    std::string error; // "" = success
    int exitCode;
    int signal;
};

class ProcessEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ProcessEnd, ReportsHowTheProgramEnded) {
    const auto& c = GetParam();
    const auto result = runShell(c.script);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.signal, c.signal);
    if (c.error.empty()) {
        EXPECT_TRUE(result.status);
        // A successful run carries no error, so the checks on its message and type below would
        // have nothing to read.
        return;
    }
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().message(), c.error);
    // As yields a pointer that is null when the error has another type, hence the assertion before
    // it is used. The typed error must carry the same code and signal as the result itself.
    const auto* exit = result.status.error().As<ExitError>();
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->exitCode, c.exitCode);
    EXPECT_EQ(exit->signal, c.signal);
}

// $$ is the shell's own pid, so in the signal cases the started program itself dies of the signal.
// ulimit -c 0 keeps the segfault case from leaving a core file. The name of each case becomes part
// of the test name, so it must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ProcessEnd,
    ::testing::Values(
        EndCase{"success", "exit 0", "", 0, 0},
        EndCase{"exit_2", "echo partial; exit 2", "exit status 2", 2, 0},
        EndCase{"exit_255", "exit 255", "exit status 255", 255, 0},
        EndCase{"killed", "kill -KILL $$", "signal: killed", -1, SIGKILL},
        EndCase{"terminated", "kill -TERM $$", "signal: terminated", -1, SIGTERM},
        EndCase{"interrupt", "kill -INT $$", "signal: interrupt", -1, SIGINT},
        EndCase{"hangup", "kill -HUP $$", "signal: hangup", -1, SIGHUP},
        EndCase{"segv", "ulimit -c 0; kill -SEGV $$", "signal: segmentation fault", -1, SIGSEGV}),
    [](const auto& p) { return p.param.name; });

TEST(RunCommand, WorkingDirectoryEnvironmentAndStdin) {
    testing::TempDir dir;
    // The temporary path may lead through a symbolic link while pwd prints the resolved directory,
    // so the expected text uses the resolved form.
    const std::string real = std::filesystem::canonical(dir.path()).string();
    // PATH is passed along because the script needs env, grep, readlink and cat. grep -c counts
    // the lines starting with A=, so a duplicate that got through would print 2.
    const auto result = RunCommand(
        Context::Background(),
        Command{.program = "/bin/sh",
                .args = {"-c",
                         "pwd; echo \"$A $B\"; env | grep -c '^A='; readlink /proc/self/fd/0; "
                         "cat; echo end"},
                .dir = dir.path().string(),
                .env = std::vector<std::string>{"A=1", "B=2", "A=3", "PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(result.status) << result.status.error().message() << "\n" << result.output;
    // The last of duplicate keys wins and only one copy reaches the program;
    // reading stdin ends at once.
    EXPECT_EQ(result.output, real + "\n3 2\n1\n/dev/null\nend\n");
}

TEST(RunCommand, ProgramReceivesOnlyStandardDescriptors) {
    // A descriptor without O_CLOEXEC, as a careless library would leave one.
    const int leaky = ::dup2(STDERR_FILENO, 57);
    // dup2 returns the requested number on success and -1 on failure; without the descriptor in
    // place the test would prove nothing.
    ASSERT_EQ(leaky, 57);
    // The shell expands $$ to its own pid, so the listing covers the process RunCommand started.
    const auto result = runShell("ls /proc/$$/fd");
    ::close(leaky);
    ASSERT_TRUE(result.status) << result.status.error().message();
    EXPECT_EQ(result.output, "0\n1\n2\n");
}

TEST(RunCommand, StartFailuresNameTheirCause) {
    struct Case {
        Command command;
        std::string error;
    };
    // The cases fail at different points: a bare name is looked up in PATH, a name with a slash
    // goes straight to the spawn, and the last has a valid program but a directory that cannot be
    // entered.
    const std::vector<Case> cases = {
        {Command{.program = "dorvane-no-such-program", .args = {}},
         R"(exec: "dorvane-no-such-program": executable file not found in $PATH)"},
        {Command{.program = "/nonexistent/dorvane-no-such-program", .args = {}},
         "posix_spawn failed: /nonexistent/dorvane-no-such-program: no such file or directory"},
        {Command{.program = "/bin/sh", .args = {}, .dir = "/nonexistent-dir"},
         "chdir /nonexistent-dir: no such file or directory"},
    };
    for (const auto& c : cases) {
        const auto result = RunCommand(Context::Background(), c.command);
        ASSERT_FALSE(result.status) << c.error;
        EXPECT_EQ(result.status.error().message(), c.error);
        EXPECT_FALSE(result.started);
        // ExitError is kept for programs that ran and ended, so callers can tell a failed start
        // from a failed run.
        EXPECT_FALSE(result.status.error().Is<ExitError>());
    }
}

TEST(RunCommand, CancelledContextStartsNothing) {
    testing::TempDir dir;
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    // The script's only effect is to create this file, so its absence shows that the shell did not
    // get to run it.
    const auto marker = dir / "ran";
    const auto result = runShell("touch " + marker.string(), ctx);
    ASSERT_FALSE(result.status);
    // The message is the context's own and not "signal: killed", which is what a program cancelled
    // while running reports.
    EXPECT_EQ(result.status.error().message(), "context canceled");
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunCommand, CancellationKillsTheWholeGroup) {
    testing::TempDir dir;
    const auto pidFile = dir / "grandchild";
    auto [ctx, cancel] = WithCancel(Context::Background());
    // RunCommand blocks this thread, so the cancel must come from another. Existence of the file
    // is not enough: the shell creates it for the redirection before echo writes the pid. The
    // thread is declared after the objects it captures by reference, so it is joined before they
    // are destroyed.
    std::jthread canceller([&cancel, &pidFile] {
        while (!std::filesystem::exists(pidFile) || std::filesystem::file_size(pidFile) == 0) {
            std::this_thread::sleep_for(5ms);
        }
        cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    // $! is the pid of the background sleep. The shell stays in wait until killed, so "after"
    // would appear in the output only if it outlived the cancel.
    const auto result = runShell(
        "echo before; sleep 30 & echo $! > " + pidFile.string() + "; wait; echo after", ctx);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().message(), "signal: killed");
    EXPECT_EQ(result.output, "before\n");
    // The sleep inherits the output pipe, so a run that waited for it would take about 30 seconds.
    EXPECT_LT(elapsed, 10s);
    const pid_t grandchild = std::stoi(dir.Read("grandchild"));
    EXPECT_TRUE(processGone(grandchild)) << "sleep " << grandchild << " survived";
}

TEST(RunCommand, CancellationDoesNotWaitForOutputHeldOutsideTheGroup) {
    // A helper that left the process group keeps the output pipe open; the
    // run must still end soon after the cancel.
    if (::access("/usr/bin/setsid", X_OK) != 0) {
        GTEST_SKIP() << "/usr/bin/setsid is not installed";
    }
    testing::TempDir dir;
    const auto pidFile = dir / "escaped";
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread canceller([&cancel, &pidFile] {
        while (!std::filesystem::exists(pidFile) || std::filesystem::file_size(pidFile) == 0) {
            std::this_thread::sleep_for(5ms);
        }
        cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    // setsid gives the inner shell a new session and group, out of reach of a kill sent to the
    // original group. The single quotes leave $$ to the inner shell, and exec keeps that pid, so
    // the file names the sleep itself. The test ends this process by hand before its assertions
    // can return early.
    const auto result =
        runShell("setsid sh -c 'echo $$ > " + pidFile.string() + "; exec sleep 30' & wait", ctx);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ::kill(std::stoi(dir.Read("escaped")), SIGKILL);

    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().message(), "signal: killed");
    EXPECT_LT(elapsed, 10s);
}

// Waits until `file` holds a line, then calls `act`.
std::jthread whenWritten(std::filesystem::path file, std::function<void()> act) {
    // The closure owns both the path and the action, so the thread does not depend on the
    // arguments' lifetime. The returned jthread joins when destroyed, so its holder must outlive
    // the run that writes the file.
    return std::jthread([file = std::move(file), act = std::move(act)] {
        while (!std::filesystem::exists(file) || std::filesystem::file_size(file) == 0) {
            std::this_thread::sleep_for(5ms);
        }
        act();
    });
}

// A stop request sends SIGTERM and, to a program that ignores it, SIGKILL
// after the grace period; a helper the program left in its group goes too.
struct StopCase {
    std::string name;
    std::string script; // writes its helper's pid to $1 once it is ready
    std::string ended;
};

class GracefulStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(GracefulStop, EndsTheProgramAndItsGroup) {
    testing::TempDir dir;
    const auto pidFile = dir / "helper";
    // This context is separate from the one given to RunCommand, which stays live. Cancelling it
    // asks for a stop with a grace period, while cancelling the run's own context ends in "signal:
    // killed".
    auto [stop, cancel] = WithCancel(Context::Background());
    auto canceller = whenWritten(pidFile, cancel);
    // With sh -c, the argument after the script becomes $0 and the next one $1. That is why "sh"
    // stands before the path of the pid file.
    const auto result =
        RunCommand(Context::Background(),
                   Command{.program = "/bin/sh",
                           .args = {"-c", GetParam().script, "sh", pidFile.string()},
                           .stop = stop,
                           .grace = 300ms});
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().message(), GetParam().ended);
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.timedOut);
    const pid_t helper = std::stoi(dir.Read("helper"));
    EXPECT_TRUE(processGone(helper)) << "helper " << helper << " survived";
}

// An ignored signal stays ignored in child processes, so in IgnoresTerm the shell and its sleep
// both survive SIGTERM until the 300 ms grace ends. In HelperIgnoresTerm only the subshell sets
// the trap, so the main shell dies at once and its ending is the one reported.
INSTANTIATE_TEST_SUITE_P(
    RunCommand,
    GracefulStop,
    ::testing::Values(
        StopCase{"Cooperative", "sleep 30 & echo $! > \"$1\"; wait", "signal: terminated"},
        StopCase{"IgnoresTerm",
                 "trap '' TERM; sleep 30 & echo $! > \"$1\"; wait; wait",
                 "signal: killed"},
        // The program ends on SIGTERM; its helper ignores it and is killed
        // before the program is reaped.
        StopCase{"HelperIgnoresTerm",
                 "(trap '' TERM; exec sleep 30) & echo $! > \"$1\"; wait",
                 "signal: terminated"}),
    [](const auto& param) { return param.param.name; });

TEST(RunCommand, TimeLimitStopsTheProgramAndSaysSo) {
    // The limit of 200 ms expires long before the sleep does. The error then names the limit
    // instead of the signal that ended the shell, and output written before that is kept.
    const auto result = RunCommand(Context::Background(),
                                   Command{.program = "/bin/sh",
                                           .args = {"-c", "echo started; sleep 30"},
                                           .grace = 300ms,
                                           .timeout = 200ms});
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().message(), "timed out after 200ms");
    const auto* limit = result.status.error().As<TimedOut>();
    ASSERT_NE(limit, nullptr);
    // The limit is held in milliseconds, so 200ms gives a count of 200.
    EXPECT_EQ(limit->limit.count(), 200);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.output, "started\n");
}

TEST(RunCommand, ReportsTheGroupItStarted) {
    std::optional<ProcessGroupRecord> seen;
    std::optional<std::uint64_t> ticksWhileRunning;
    // Field 5 of /proc/<pid>/stat is the process group id. Splitting at spaces finds it because
    // the program's name in field 2 contains none.
    const auto result = RunCommand(Context::Background(),
                                   Command{.program = "/bin/sh",
                                           .args = {"-c", "cut -d' ' -f5 /proc/$$/stat"},
                                           .onStart = [&](const ProcessGroupRecord& group) {
                                               seen = group;
                                               // Read inside the callback, because after the run
                                               // the pid no longer belongs to this program.
                                               ticksWhileRunning = ProcessStartTicks(group.pgid);
                                           }});
    ASSERT_TRUE(result.status) << result.status.error().message();
    ASSERT_TRUE(seen);
    EXPECT_EQ(std::stoi(result.output), seen->pgid);
    // An empty optional is unequal to any value, so this also checks that the start ticks could be
    // read.
    EXPECT_EQ(ticksWhileRunning, seen->startTicks);
    EXPECT_EQ(seen->bootID, BootID());
    EXPECT_FALSE(seen->bootID.empty());
}

// The process that started the program dies without any chance to clean up
// (SIGKILL): the program's whole group dies with it.
TEST(RunCommand, GroupDiesWithTheProcessThatStartedIt) {
    testing::TempDir dir;
    const auto pidFile = dir / "helper";
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        // This copy of the test process is meant to be killed inside RunCommand. Should the call
        // return, _exit ends it without running destructors or the rest of the test suite, which
        // belong to the parent.
        std::ignore = RunCommand(
            Context::Background(),
            Command{.program = "/bin/sh",
                    .args = {"-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pidFile.string()}});
        ::_exit(0);
    }
    // Killing the runner before the helper exists would leave no group to observe, so the parent
    // waits for the pid first.
    while (!std::filesystem::exists(pidFile) || std::filesystem::file_size(pidFile) == 0) {
        std::this_thread::sleep_for(5ms);
    }
    ::kill(runner, SIGKILL);
    ::waitpid(runner, nullptr, 0);
    const pid_t helper = std::stoi(dir.Read("helper"));
    EXPECT_TRUE(processGone(helper)) << "helper " << helper << " survived its server";
}

// What a restarted server does with the group an earlier one recorded: only
// the recorded group of this boot, with the recorded leader, is killed.
TEST(KillRecordedGroup, KillsOnlyTheRecordedGroup) {
    struct Case {
        std::string name;
        bool leaderStartedLater; // the recorded leader is not the live one
        bool otherBoot;
        bool killed;
    };
    for (const auto& c : {Case{"recorded", false, false, true},
                          Case{"pid reused since", true, false, false},
                          Case{"another boot", false, true, false}}) {
        SCOPED_TRACE(c.name);
        const pid_t leader = ::fork();
        ASSERT_GE(leader, 0);
        // Parent and child both call setpgid, so the group exists before the parent goes on,
        // whichever runs first. If the child has already reached execl, the parent's call fails
        // harmlessly because the group is already set.
        if (leader == 0) {
            ::setpgid(0, 0);
            ::execl("/bin/sleep", "sleep", "30", nullptr);
            ::_exit(127);
        }
        ::setpgid(leader, leader);
        std::optional<std::uint64_t> ticks;
        while (!(ticks = ProcessStartTicks(leader))) {
            std::this_thread::sleep_for(1ms);
        }
        // For the reused pid the record differs from the live leader only in its start time: with
        // 5000 live ticks it claims 6000. The pid alone must therefore not be enough for a kill.
        ProcessGroupRecord record{leader, c.leaderStartedLater ? *ticks + 1000 : *ticks, BootID()};
        if (c.otherBoot) {
            record.bootID = "00000000-0000-0000-0000-000000000000";
        }
        // The result tells the cases apart: 1 when the group was killed, 0 when it was spared. A
        // spared leader is then killed by the test, so that waitpid does not sit out the 30
        // seconds.
        EXPECT_EQ(KillRecordedGroup(record), c.killed ? 1 : 0);
        if (!c.killed) {
            ::kill(leader, SIGKILL);
        }
        int status = 0;
        // The leader is a direct child and is not reaped until here, so its pid cannot pass to
        // another process during the checks.
        ASSERT_EQ(::waitpid(leader, &status, 0), leader);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
}

TEST(LookPath, SearchesPathInOrder) {
    testing::TempDir dir;
    auto makeFile = [&dir](const std::string& relative, mode_t mode) {
        const auto path = dir.Write(relative, "#!/bin/sh\n");
        ::chmod(path.c_str(), mode);
        return path.string();
    };
    makeFile("a/tool", 0644);                            // not executable: skipped
    std::filesystem::create_directories(dir / "b/tool"); // a directory: skipped
    const std::string found = makeFile("c/tool", 0755);
    makeFile("d/tool", 0755); // later in PATH: not reached

    // PATH holds just these four directories, in order. The first two offer unusable candidates,
    // so the search must go on after a bad match and stop at the first good one.
    ScopedEnv path("PATH",
                   (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string() +
                       ":" + (dir / "d").string());
    auto result = LookPath("tool");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, found);

    // PATH still names only the temporary directories, so the outcome does not depend on what the
    // machine has installed.
    auto missing = LookPath("ansible-playbook");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              R"(exec: "ansible-playbook": executable file not found in $PATH)");

    // A name with a slash is checked, not searched.
    auto direct = LookPath((dir / "a/tool").string());
    // The same file was skipped silently during the search; asked for directly, it yields the
    // reason it cannot be run.
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(),
              Sprintf("exec: %q: permission denied", (dir / "a/tool").string()));
}

TEST(LookPath, RefusesMatchesRelativeToTheCurrentDirectory) {
    testing::TempDir dir;
    const auto tool = dir.Write("tool", "#!/bin/sh\n");
    ::chmod(tool.c_str(), 0755);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        // The empty element between the two colons stands for the current directory, which holds
        // an executable tool.
        ScopedEnv path("PATH", "/nonexistent::/also-missing");
        auto result = LookPath("tool");
        // The match is found but refused, with a message different from the one for a name that is
        // nowhere in PATH.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  R"(exec: "tool": cannot run executable found relative to current directory)");
    }
    std::filesystem::current_path(previous);
}

TEST(SignalName, UsesGoNames) {
    EXPECT_EQ(SignalName(SIGKILL), "killed");
    EXPECT_EQ(SignalName(SIGABRT), "aborted");
    EXPECT_EQ(SignalName(SIGPIPE), "broken pipe");
    // A signal without a name of its own falls back to its number.
    EXPECT_EQ(SignalName(40), "signal 40");
}

} // namespace
} // namespace dorvane::base
