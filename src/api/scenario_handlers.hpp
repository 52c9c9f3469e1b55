/*
 * Declares the handlers that turn scenario requests into manager calls; between requests they keep
 * no state of their own beyond the shared manager pointer.
 */
#pragma once

// The scenario endpoints under /api/v1/scenarios. They serve the scenario
// manager only.

#include "http/request.hpp"

#include <memory>

namespace dorvane::scenario {
class ScenarioManager;
}

namespace dorvane::api {

class ScenarioHandlers {
public:
    // Every handler uses the pointer without a null check, so it must not be null.
    explicit ScenarioHandlers(std::shared_ptr<scenario::ScenarioManager> scenarios)
        : scenarioManager(std::move(scenarios)) {}

    http::Response handleListScenarios(http::Request& r);
    http::Response handleCreateScenario(http::Request& r);
    http::Response handleGetScenario(http::Request& r);
    http::Response handleUpdateScenario(http::Request& r);
    http::Response handleDeleteScenario(http::Request& r);
    http::Response handleValidateScenario(http::Request& r);

private:
    std::shared_ptr<scenario::ScenarioManager> scenarioManager;
};

} // namespace dorvane::api
