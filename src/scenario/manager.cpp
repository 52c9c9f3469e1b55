/*
 * Puts validation and operator notices around scenario storage. Creating and updating validate
 * first and save only what passed, so a rejected scenario does not reach storage. Reading and
 * validating by identifier both go through LookupScenario, which prints what storage reported
 * about resolving the identifier; deletion prints its notices itself.
 */
#include "scenario/manager.hpp"

#include "base/format.hpp"
#include "log/logger.hpp"

#include <iostream>

namespace dorvane::scenario {

namespace {

// The server tells its operator on standard output how an identifier that
// named no scenario file was resolved; storage only reports it.
void printNotices(const std::vector<std::string>& notices) {
    for (const auto& notice : notices) {
        // Nothing is added between notices, so each must bring its own line break. The flush makes
        // it visible at once even when output is buffered.
        std::cout << notice << std::flush;
    }
}

} // namespace

// Takes the store as an argument, so it can be used without a manager. A failed lookup prints
// nothing.
base::Result<models::Scenario> LookupScenario(const storage::Storage& store,
                                              const std::string& identifier) {
    auto found = store.FindScenario(identifier);
    if (!found) {
        return found.error();
    }
    printNotices(found->Notices);
    return std::move(found->Scenario);
}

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

// Storage resolves the identifier itself, so no lookup comes first. Its error is passed on
// unwrapped, unlike those of saving and updating.
base::Status ScenarioManagerImpl::DeleteScenario(const std::string& identifier) {
    auto deleted = storage->DeleteScenario(identifier);
    if (!deleted) {
        return deleted.error();
    }
    printNotices(*deleted);
    return {};
}

base::Result<models::Scenario> ScenarioManagerImpl::GetScenario(const std::string& identifier) {
    return LookupScenario(*storage, identifier);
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

// Checks the stored scenario against the current rules. A failed lookup gets its own prefix, while
// a validation error is returned as it stands, so the two can be told apart.
base::Status ScenarioManagerImpl::ValidateScenario(const std::string& identifier) {
    auto stored = LookupScenario(*storage, identifier);
    if (!stored) {
        return base::Errorf("scenario not found: %w", stored.error());
    }
    return parser->Validate(*stored);
}

} // namespace dorvane::scenario
