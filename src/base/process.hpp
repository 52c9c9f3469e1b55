#pragma once

// Running another program: posix_spawn with an argument vector (never a shell),
// a working directory, a complete environment, standard input from /dev/null,
// and standard output and standard error captured through one pipe so that the
// combined text keeps the order in which the program wrote it.
//
// The program runs in a process group of its own, led by a small supervisor
// (a fork of this process that never execs): the supervisor starts the program,
// passes its exit status on as its own, and kills the whole group when this
// process dies, however it dies (a parent-death signal, set between fork and
// exec, so a SIGKILL of the server takes every helper of the program along).
// The program itself also gets a parent-death SIGKILL.
//
// Cancelling the context kills the whole group with SIGKILL at once. A stop
// request (`Command::stop`) or the time limit sends SIGTERM to the group
// first and SIGKILL after the grace period; once the program has ended, the
// rest of its group is killed before the program is reaped, so that its
// background helpers do not outlive it. Processes that left the group with
// setsid are never touched.
//
// Failure texts follow the wording users of Go tools know: "exit status 2",
// "signal: killed", `exec: "name": executable file not found in $PATH`.

#include "base/context.hpp"
#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::base {

// Payload of the error for a program that ran and failed.
struct ExitError {
    int exitCode = -1; // the exit status when the program exited, else -1
    int signal = 0;    // the signal that ended the program, else 0
};

// Payload of the error for a program stopped at its time limit.
struct TimedOut {
    std::chrono::milliseconds limit;
};

// What identifies a started program's process group across a restart of this
// process: the group ID (the leader's pid), the leader's start time in clock
// ticks since boot, and the boot it happened in.
struct ProcessGroupRecord {
    int pgid = 0;
    std::uint64_t startTicks = 0;
    std::string bootID;
};

struct Command {
    // A path ("/usr/bin/ansible-playbook", "./run") is used as is; a bare name
    // is looked up on $PATH when the command runs (see LookPath).
    std::string program{};
    std::vector<std::string> args; // arguments after the program name
    std::string dir{};             // working directory; empty: the current one
    // "KEY=value" entries, the whole environment of the program. When a key
    // occurs more than once, the last entry wins. Absent: this process's
    // environment.
    std::optional<std::vector<std::string>> env{};
    // Receives the combined output piece by piece as it is read (at most 64
    // KiB at a time, on the calling thread). When set, ProcessResult::output
    // stays empty and nothing is kept here: output of any size costs only the
    // read buffer. A program writing faster than the sink takes it waits on
    // the pipe.
    std::function<void(std::string_view)> onOutput{};

    // Cancelling `stop` ends the program gracefully: SIGTERM to its group,
    // SIGKILL after `grace`.
    Context stop = Context::Background();
    std::chrono::milliseconds grace{std::chrono::seconds{10}};
    // When set, the program is stopped like by `stop` once it has run this
    // long, and the result says "timed out after <limit>" (tagged TimedOut).
    std::optional<std::chrono::milliseconds> timeout{};
    // Called on the calling thread once the group exists, before the program
    // runs for long: the place to record it durably.
    std::function<void(const ProcessGroupRecord&)> onStart{};
};

struct ProcessResult {
    bool started = false;  // the program was started
    int exitCode = -1;     // set when the program exited
    int signal = 0;        // set when a signal ended it
    bool stopped = false;  // `stop` was cancelled while the program ran
    bool timedOut = false; // the time limit ended the program
    std::string output;    // standard output and error, interleaved as written
                           // (empty when the command had an onOutput sink)
    // Success when the program exited with status 0. Otherwise: why it could
    // not start ("pipe failed: ...", "posix_spawn failed: ...", "chdir ...",
    // LookPath's error, "context canceled"), or how it ended ("exit status 2",
    // "signal: killed", "signal: segmentation fault (core dumped)"), the latter
    // two tagged `ExitError`.
    Status status;
};

// Runs `command` to its end and returns what happened; blocks the calling
// thread meanwhile. When `ctx` is cancelled while the program runs, its process
// group is killed and the result says "signal: killed"; when `ctx` is already
// cancelled, nothing is started. Every descriptor this creates is
// close-on-exec, and the program receives only descriptors 0, 1 and 2.
ProcessResult RunCommand(const Context& ctx, const Command& command);

// The start time of process `pid` in clock ticks since boot (field 22 of
// /proc/<pid>/stat); nothing when there is no such process.
std::optional<std::uint64_t> ProcessStartTicks(int pid);

// This boot's ID (/proc/sys/kernel/random/boot_id); empty when unreadable.
std::string BootID();

// Kills with SIGKILL what is left of a group recorded by an earlier server:
// only in the same boot, only when the process carrying the group's ID is
// still the recorded leader (or gone), and only members that started no
// earlier than the leader, so that a reused pid is never hit. Each member is
// signalled through a pidfd after its identity was checked. Returns how many
// processes were signalled.
int KillRecordedGroup(const ProcessGroupRecord& record);

// Finds a program the way a shell does, with Go's rules: a `name` containing
// "/" is checked and returned as is; otherwise each $PATH element is tried in
// order (an empty element meaning the current directory) for an executable
// regular file. A match relative to the current directory is refused.
// Errors read `exec: "name": executable file not found in $PATH`.
[[nodiscard]] Result<std::string> LookPath(std::string_view name);

// Signal names as Go prints them: "killed", "terminated", "interrupt",
// "hangup", "segmentation fault", "aborted", ...; "signal 40" for others.
std::string SignalName(int signal);

// A copy of this process's environment as "KEY=value" entries.
std::vector<std::string> Environ();

} // namespace dorvane::base
