#pragma once

// Scenarios (named lists of plugin steps) and the execution plans built from them.

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/value.hpp"
#include "base/yaml.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace dorvane::models {

struct ScenarioPlugin {
    std::string Name; // plugin reference "name-version"
    std::string Action;
    base::Value Config; // omitted when empty
};

struct Scenario {
    std::string ID;
    std::string Kind; // "scenario" when not given
    std::string Name;
    std::string DisplayName; // omitted when empty
    std::string Description; // always written
    std::string Version;
    std::vector<ScenarioPlugin> Plugins;
};

struct ExecutionPlugin {
    std::string Name;
    std::string PluginVersion;
    std::string Action;
    std::string ExecutorType; // omitted when empty
    base::Value Config;
    std::int64_t PluginIndex = 0;
};

struct ExecutionPlan {
    std::string ScenarioID;
    std::string ScenarioName;
    std::vector<ExecutionPlugin> Plugins;
    std::int64_t TotalPlugins = 0;
    std::string EstimatedTime;
};

void WriteJSON(base::json::Writer& w, const ScenarioPlugin& p);
void WriteJSON(base::json::Writer& w, const Scenario& s);
void WriteJSON(base::json::Writer& w, const ExecutionPlugin& p);
void WriteJSON(base::json::Writer& w, const ExecutionPlan& p);

[[nodiscard]] base::Status ReadJSON(const base::Value& v, ScenarioPlugin& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, Scenario& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, ExecutionPlugin& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, ExecutionPlan& out);

// YAML form of a scenario document: keys in field order, block style,
// four-space indentation.
[[nodiscard]] base::Result<std::string> ScenarioToYAML(const Scenario& s);
// Decodes a scenario document (keys matched exactly, unknown keys ignored).
[[nodiscard]] base::Result<Scenario> ScenarioFromYAML(std::string_view text);
[[nodiscard]] base::Status ReadYAML(const base::yaml::Node& n, Scenario& out);

} // namespace dorvane::models
