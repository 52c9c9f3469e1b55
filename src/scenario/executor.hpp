#pragma once

// Execution plans: a scenario's steps resolved against the plugin catalogue,
// each with its merged configuration.

#include "base/error.hpp"
#include "base/value.hpp"
#include "models/scenario.hpp"
#include "plugin/interfaces.hpp"
#include "scenario/parser.hpp"

#include <chrono>
#include <memory>

namespace dorvane::scenario {

class ScenarioExecutor {
public:
    virtual ~ScenarioExecutor() = default;
    // `parameters` is a map (or null); every step's configuration is a new map
    // of the parameters with the step's own `config` laid over them.
    [[nodiscard]] virtual base::Result<models::ExecutionPlan>
    CreateExecutionPlan(const models::Scenario& scenario, const base::Value& parameters) = 0;
};

class ScenarioExecutorImpl final : public ScenarioExecutor {
public:
    ScenarioExecutorImpl(std::shared_ptr<const ScenarioParser> scenarioParser,
                         std::shared_ptr<plugin::PluginManager> plugins)
        : parser(std::move(scenarioParser)), pluginManager(std::move(plugins)) {}

    [[nodiscard]] base::Result<models::ExecutionPlan>
    CreateExecutionPlan(const models::Scenario& scenario, const base::Value& parameters) override;

private:
    std::shared_ptr<const ScenarioParser> parser;
    std::shared_ptr<plugin::PluginManager> pluginManager;
};

// A plan's estimated time: 30 seconds per step.
inline constexpr std::chrono::seconds kEstimatedTimePerStep{30};

} // namespace dorvane::scenario
