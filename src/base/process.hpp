#pragma once

// Running another program: posix_spawn with an argument vector (never a shell),
// a working directory, a complete environment, standard input from /dev/null,
// and standard output and standard error captured through one pipe so that the
// combined text keeps the order in which the program wrote it.
//
// The program runs in a process group of its own. Cancelling the context kills
// that whole group with SIGKILL, so helpers the program started die with it.
//
// Failure texts follow the wording users of Go tools know: "exit status 2",
// "signal: killed", `exec: "name": executable file not found in $PATH`.

#include "base/context.hpp"
#include "base/error.hpp"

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
};

struct ProcessResult {
    bool started = false; // the program was started
    int exitCode = -1;    // set when the program exited
    int signal = 0;       // set when a signal ended it
    std::string output;   // standard output and error, interleaved as written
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
