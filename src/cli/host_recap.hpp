#pragma once

// The per-host recap printed after a watched task: what each inventory host
// did in the task's playbook runs, as the server counted it from the runs'
// events (PluginExecution::Hosts).

#include "models/task.hpp"

#include <iosfwd>

namespace dorvane::cli {

// Writes, after a blank line, a table HOST, OK, CHANGED, FAILED, UNREACHABLE,
// SKIPPED with one row per host (hosts in name order, counts summed over the
// task's steps), then "Failed hosts: a, b" and "Unreachable hosts: c" naming
// the hosts with a failed or unreachable count above zero. Writes nothing
// when no step has host counts (a task run by an older server, or one that
// ended before a playbook ran).
void PrintHostRecap(std::ostream& out, const models::Task& task);

} // namespace dorvane::cli
