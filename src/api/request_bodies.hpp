#pragma once

// The JSON bodies the handlers read besides the shared records (a scenario,
// a repository source), with their readers: keys matched without regard to
// case, unknown keys ignored, the required field checked last.

#include "base/error.hpp"
#include "base/value.hpp"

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

// POST /api/v1/template/pull
struct PullRequest {
    std::string Identifier;
    bool Force = false;
};

[[nodiscard]] base::Status ReadJSON(const base::Value& v, CreateTaskRequest& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, ExecutePluginRequest& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, PullRequest& out);

} // namespace dorvane::api
