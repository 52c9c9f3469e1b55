#include "scenario/manager.hpp"

#include "base/format.hpp"
#include "log/logger.hpp"

namespace dorvane::scenario {

base::Status ScenarioManagerImpl::CreateScenario(models::Scenario& scenario) {
    if (auto valid = parser->Validate(scenario); !valid) {
        return base::Errorf("scenario validation failed: %w", valid.error());
    }
    if (auto saved = storage->SaveScenario(scenario); !saved) {
        log::Error("Failed to save scenario",
                   {{"scenario_id", scenario.ID}, {"error", saved.error()}});
        return base::Errorf("failed to save scenario: %w", saved.error());
    }
    return {};
}

base::Status ScenarioManagerImpl::DeleteScenario(const std::string& identifier) {
    return storage->DeleteScenario(identifier);
}

base::Result<models::Scenario> ScenarioManagerImpl::GetScenario(const std::string& identifier) {
    return storage->GetScenario(identifier);
}

base::Result<std::vector<models::Scenario>> ScenarioManagerImpl::ListScenarios() {
    return storage->ListScenarios();
}

base::Status ScenarioManagerImpl::UpdateScenario(models::Scenario& scenario) {
    if (auto valid = parser->Validate(scenario); !valid) {
        return base::Errorf("scenario validation failed: %w", valid.error());
    }
    if (auto saved = storage->UpdateScenario(scenario); !saved) {
        log::Error("Failed to update scenario",
                   {{"scenario_id", scenario.ID}, {"error", saved.error()}});
        return base::Errorf("failed to update scenario: %w", saved.error());
    }
    return {};
}

base::Status ScenarioManagerImpl::ValidateScenario(const std::string& identifier) {
    auto stored = storage->GetScenario(identifier);
    if (!stored) {
        return base::Errorf("scenario not found: %w", stored.error());
    }
    return parser->Validate(*stored);
}

} // namespace dorvane::scenario
