/*
 * Maps scenario requests onto the scenario manager and its results onto answers. Handlers that
 * take an ID from the path check its form before the manager sees it, and a body is first bound to
 * a local record. A failure at any step returns at once with a text that tells which step failed.
 * Create and update answer with the local record they passed to the manager.
 */
#include "api/scenario_handlers.hpp"

#include "api/answers.hpp"
#include "api/validators.hpp"
#include "http/response.hpp"
#include "models/codec.hpp"
#include "scenario/manager.hpp"

namespace dorvane::api {

Response ScenarioHandlers::handleListScenarios(Request&) {
    auto scenarios = scenarioManager->ListScenarios();
    if (!scenarios) {
        return apiError("failed to list scenarios: " + scenarios.error().message());
    }
    return listAnswer("scenarios", *scenarios);
}

Response ScenarioHandlers::handleCreateScenario(Request& r) {
    models::Scenario scenario;
    if (auto bound = bindJSON(r, scenario); !bound) {
        return apiError("invalid scenario: " + bound.error().message());
    }
    if (auto created = scenarioManager->CreateScenario(scenario); !created) {
        return apiError("failed to create scenario: " + created.error().message());
    }
    return apiSuccess(recordWriter(scenario));
}

Response ScenarioHandlers::handleGetScenario(Request& r) {
    const std::string id = r.Param("id");
    if (!isSafeID(id)) {
        return apiError("invalid scenario ID");
    }
    auto scenario = scenarioManager->GetScenario(id);
    if (!scenario) {
        return lookupError(scenario.error(), "scenario not found: ");
    }
    return apiSuccess(recordWriter(*scenario));
}

Response ScenarioHandlers::handleUpdateScenario(Request& r) {
    const std::string id = r.Param("id");
    if (!isSafeID(id)) {
        return apiError("invalid scenario ID");
    }
    // Looked up before the body is read, so an unknown ID is reported as such even when the body
    // is invalid too.
    if (auto existing = scenarioManager->GetScenario(id); !existing) {
        return apiError("scenario not found: " + existing.error().message());
    }
    models::Scenario scenario;
    if (auto bound = bindJSON(r, scenario); !bound) {
        return apiError("invalid scenario: " + bound.error().message());
    }
    // The path decides which scenario is updated: a PUT for web whose body says db still updates
    // web.
    scenario.ID = id;
    if (auto updated = scenarioManager->UpdateScenario(scenario); !updated) {
        return apiError("failed to update scenario: " + updated.error().message());
    }
    return apiSuccess(recordWriter(scenario));
}

Response ScenarioHandlers::handleDeleteScenario(Request& r) {
    const std::string id = r.Param("id");
    if (!isSafeID(id)) {
        return apiError("invalid scenario ID");
    }
    if (auto deleted = scenarioManager->DeleteScenario(id); !deleted) {
        return lookupError(deleted.error(), "failed to delete scenario: ");
    }
    return apiSuccess();
}

Response ScenarioHandlers::handleValidateScenario(Request& r) {
    const std::string id = r.Param("id");
    if (!isSafeID(id)) {
        return apiError("invalid scenario ID");
    }
    // The manager checks the scenario it knows by this ID; the request body is not read.
    if (auto valid = scenarioManager->ValidateScenario(id); !valid) {
        // An invalid scenario gets an error answer, so the success answer below can give valid as
        // a constant true.
        return apiError("scenario validation failed: " + valid.error().message());
    }
    base::json::SortedObject data;
    data.Set("scenario_id", id);
    data.Set("valid", true);
    return apiSuccess(data);
}

} // namespace dorvane::api
