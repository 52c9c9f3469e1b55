#pragma once

// The JSON bodies the handlers read besides the shared records (a scenario,
// a repository source), with their readers: keys matched without regard to
// case, unknown keys ignored, the required field checked last.

#include "base/error.hpp"
#include "base/value.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace dorvane::api {

// POST /api/v1/tasks
struct CreateTaskRequest {
    std::string ScenarioID;
    base::Value Parameters; // an object, or null when absent
    bool ForceUpdate = false;
};

// POST /api/v1/plugins/:name/execute
struct ExecutePluginRequest {
    std::string Action;
    base::Value Config; // an object, or null when absent
    bool ForceUpdate = false;
};

// POST /api/v1/tasks/:id/execute; the body is optional.
struct ExecuteTaskRequest {
    // The time limit of each playbook run, as duration text ("90s", "20m");
    // empty: the action's own limit or the server's default.
    std::string Timeout;
    std::optional<std::chrono::milliseconds> Limit; // Timeout, read
};

// POST /api/v1/tasks/:id/cancel; the body is optional and has no fields yet,
// so any key is refused rather than silently ignored.
struct CancelTaskRequest {};

// POST /api/v1/template/pull
struct PullRequest {
    std::string Identifier;
    bool Force = false;
};

[[nodiscard]] base::Status ReadJSON(const base::Value& v, CreateTaskRequest& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, ExecutePluginRequest& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, PullRequest& out);
// Refuses a timeout that is not a positive duration.
[[nodiscard]] base::Status ReadJSON(const base::Value& v, ExecuteTaskRequest& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, CancelTaskRequest& out);

} // namespace dorvane::api
