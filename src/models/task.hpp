#pragma once

// Tasks, their plugin executions, task filters and display records.

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::models {

// Task status texts. "completed", "failed" and "cancelled" are terminal.
using TaskStatus = std::string;
inline constexpr std::string_view kTaskPending = "pending";
inline constexpr std::string_view kTaskRunning = "running";
inline constexpr std::string_view kTaskCompleted = "completed";
inline constexpr std::string_view kTaskFailed = "failed";
inline constexpr std::string_view kTaskCancelled = "cancelled";

bool IsTerminalStatus(std::string_view status);

// Plugin execution status texts (the task's words).
using PluginExecutionStatus = std::string;
inline constexpr std::string_view kExecPending = "pending";
inline constexpr std::string_view kExecRunning = "running";
inline constexpr std::string_view kExecCompleted = "completed";
inline constexpr std::string_view kExecFailed = "failed";
inline constexpr std::string_view kExecCancelled = "cancelled";

// What one host did in a playbook run, as Ansible's recap counts it ("ok"
// includes the changed results and the ignored failures).
struct HostCounts {
    std::int64_t Ok = 0;
    std::int64_t Changed = 0;
    std::int64_t Failed = 0;
    std::int64_t Skipped = 0;
    std::int64_t Unreachable = 0;
    std::int64_t Rescued = 0;
    std::int64_t Ignored = 0;

    bool operator==(const HostCounts&) const = default;
};

struct PluginExecution {
    std::string Name;
    std::string PluginVersion;
    std::string Action;
    std::string ExecutorType; // omitted when empty
    PluginExecutionStatus Status;
    base::Time StartTime; // zero until the step starts; always written
    std::optional<base::Time> EndTime;
    std::optional<std::string> Error;
    base::Value Config; // omitted when empty
    // Per inventory host, from the run's events; omitted when empty.
    std::map<std::string, HostCounts> Hosts;
};

struct Task {
    std::string ID;
    TaskStatus Status;
    base::Time CreatedAt;
    std::string ScenarioID;                        // always written, empty for a single-plugin task
    base::Value Parameters;                        // written as null when empty
    std::vector<PluginExecution> PluginExecutions; // omitted when empty
    // 1-based place in the admission queue while the task waits for a slot or
    // a host; omitted otherwise. Filled in when the record is read, never stored.
    std::optional<std::int64_t> QueuePosition;
    // The admission order of a queued task, stored so that a restarted server
    // re-admits its queue in the same order; omitted once the task starts.
    std::optional<std::int64_t> QueueSeq;
};

struct TaskFilter {
    std::vector<TaskStatus> Statuses;
    std::string ScenarioID;
    std::string TaskID;
    std::optional<base::Time> StartTime;
    std::optional<base::Time> EndTime;
    std::int64_t Limit = 0;
    std::int64_t Offset = 0;
    std::string OrderBy;
    bool OrderDesc = false;
};

struct DisplayInfo {
    std::string Name;
    std::string DisplayName;   // omitted when empty
    std::string PluginVersion; // omitted when empty
    std::string Kind;          // "plugin" or "scenario"
    std::string Description;   // omitted when empty
};

void WriteJSON(base::json::Writer& w, const HostCounts& c);
void WriteJSON(base::json::Writer& w, const PluginExecution& e);
void WriteJSON(base::json::Writer& w, const Task& t);
void WriteJSON(base::json::Writer& w, const TaskFilter& f);
void WriteJSON(base::json::Writer& w, const DisplayInfo& d);

[[nodiscard]] base::Status ReadJSON(const base::Value& v, HostCounts& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, PluginExecution& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, Task& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, TaskFilter& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, DisplayInfo& out);

} // namespace dorvane::models
