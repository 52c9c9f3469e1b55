/*
 * Turns a scenario into an execution plan without running any step. CreateExecutionPlan validates
 * the scenario, then splits each step's plugin name, looks the plugin up and records it with its
 * merged configuration, in scenario order. The first step that cannot be resolved ends the call
 * with an error, so no partial plan is returned.
 */
#include "scenario/executor.hpp"

#include "base/format.hpp"
#include "log/logger.hpp"
#include "plugin/definition.hpp"

namespace dorvane::scenario {

base::Result<models::ExecutionPlan>
ScenarioExecutorImpl::CreateExecutionPlan(const models::Scenario& scenario,
                                          const base::Value& parameters) {
    if (auto valid = parser->Validate(scenario); !valid) {
        return base::Errorf("scenario validation failed: %w", valid.error());
    }
    models::ExecutionPlan plan;
    plan.ScenarioID = scenario.ID;
    plan.ScenarioName = scenario.Name;
    for (std::size_t i = 0; i < scenario.Plugins.size(); ++i) {
        const auto& step = scenario.Plugins[i];
        auto split = plugin::ParsePluginNameVersion(step.Name);
        if (!split) {
            log::Error("Invalid plugin name format",
                       {{"plugin_name", step.Name}, {"error", split.error()}});
            return split.error();
        }
        auto definition = pluginManager->GetPlugin(split->name, split->version);
        if (!definition) {
            log::Error("Plugin not found",
                       {{"plugin_name", split->name},
                        {"plugin_version", split->version},
                        {"error", definition.error()}});
            return base::Errorf(
                "plugin %s-%s not found: %w", split->name, split->version, definition.error());
        }
        log::Debug("Resolved plugin definition",
                   {{"plugin_name", (*definition)->BaseInfo.Name},
                    {"actions", (*definition)->Run.Actions.size()}});

        // Starts afresh for each step, so one step's settings do not reach the next. Null
        // parameters leave an empty map.
        base::Value config = base::Value::object();
        if (parameters.is_object()) {
            config = parameters;
        }
        if (step.Config.is_object()) {
            // The step wins over the parameters: {a: 1, b: 2} with a step config of {b: 3} gives
            // {a: 1, b: 3}. Only top-level keys are merged; a nested map is replaced whole.
            for (const auto& [key, value] : step.Config.items()) {
                config[key] = value;
            }
        }

        models::ExecutionPlugin entry;
        entry.Name = split->name;
        entry.PluginVersion = split->version;
        entry.Action = step.Action;
        entry.ExecutorType = (*definition)->Run.ExecutorType;
        entry.Config = std::move(config);
        // Counts from zero, matching the step's place in scenario.Plugins.
        entry.PluginIndex = static_cast<std::int64_t>(i);
        plan.Plugins.push_back(std::move(entry));
    }
    plan.TotalPlugins = static_cast<std::int64_t>(plan.Plugins.size());
    // Needs TotalPlugins set first; four steps give 120 seconds.
    plan.EstimatedTime = base::FormatDuration(kEstimatedTimePerStep * plan.TotalPlugins);
    return plan;
}

} // namespace dorvane::scenario
