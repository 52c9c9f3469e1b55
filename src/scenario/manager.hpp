#pragma once

// The scenario store the API works with: validation in front of the file
// storage, which names, finds and lists the scenario files.

#include "base/error.hpp"
#include "models/scenario.hpp"
#include "scenario/parser.hpp"
#include "storage/storage.hpp"

#include <memory>
#include <string>
#include <vector>

namespace dorvane::scenario {

// Finds a scenario in `store` by file stem, name or ID prefix and prints what
// the lookup has to tell the operator (found by name, several files with the
// name) on standard output. Fails as Storage::FindScenario does.
[[nodiscard]] base::Result<models::Scenario> LookupScenario(const storage::Storage& store,
                                                            const std::string& identifier);

class ScenarioManager {
public:
    virtual ~ScenarioManager() = default;
    // Validates, then stores; `scenario` receives its `id` and `kind`.
    [[nodiscard]] virtual base::Status CreateScenario(models::Scenario& scenario) = 0;
    [[nodiscard]] virtual base::Status DeleteScenario(const std::string& identifier) = 0;
    // May fail with an AmbiguousIDError payload.
    [[nodiscard]] virtual base::Result<models::Scenario>
    GetScenario(const std::string& identifier) = 0;
    [[nodiscard]] virtual base::Result<std::vector<models::Scenario>> ListScenarios() = 0;
    // Validates, then stores the new content as a new file (the old one stays).
    [[nodiscard]] virtual base::Status UpdateScenario(models::Scenario& scenario) = 0;
    // Validates the stored scenario found by `identifier`.
    [[nodiscard]] virtual base::Status ValidateScenario(const std::string& identifier) = 0;
};

class ScenarioManagerImpl final : public ScenarioManager {
public:
    ScenarioManagerImpl(std::shared_ptr<const ScenarioParser> scenarioParser,
                        std::shared_ptr<storage::Storage> store)
        : parser(std::move(scenarioParser)), storage(std::move(store)) {}

    [[nodiscard]] base::Status CreateScenario(models::Scenario& scenario) override;
    [[nodiscard]] base::Status DeleteScenario(const std::string& identifier) override;
    [[nodiscard]] base::Result<models::Scenario>
    GetScenario(const std::string& identifier) override;
    [[nodiscard]] base::Result<std::vector<models::Scenario>> ListScenarios() override;
    [[nodiscard]] base::Status UpdateScenario(models::Scenario& scenario) override;
    [[nodiscard]] base::Status ValidateScenario(const std::string& identifier) override;

private:
    std::shared_ptr<const ScenarioParser> parser;
    std::shared_ptr<storage::Storage> storage;
};

} // namespace dorvane::scenario
