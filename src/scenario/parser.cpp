/*
 * Turns scenario documents into models and checks them, as two separate steps. Parse reads a file
 * and hands its bytes to ParseYAML, which decodes them and stamps the content ID. Neither calls
 * Validate, so a caller that needs a checked scenario has to ask for that itself. No state is kept
 * between calls, and a failure is logged here as well as returned.
 */
#include "scenario/parser.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/hash.hpp"
#include "log/logger.hpp"

namespace dorvane::scenario {

std::string ContentID(std::string_view bytes) {
    return base::Sha256Hex(bytes).substr(0, 12);
}

base::Status ScenarioParserImpl::Validate(const models::Scenario& scenario) const {
    if (scenario.Name.empty()) {
        log::Error("Scenario name is required");
        return base::Error("scenario name is required");
    }
    if (scenario.Version.empty()) {
        log::Error("Scenario version is required");
        return base::Error("scenario version is required");
    }
    if (scenario.Plugins.empty()) {
        log::Error("Scenario must contain at least one plugin");
        return base::Error("scenario must contain at least one plugin");
    }
    // Steps are checked in document order and the first bad one ends the check. A missing name is
    // reported by its zero-based index, as there is no name to quote; a missing action can then be
    // reported by name.
    for (std::size_t i = 0; i < scenario.Plugins.size(); ++i) {
        const auto& step = scenario.Plugins[i];
        if (step.Name.empty()) {
            log::Error("Plugin name is required", {{"plugin_index", i}});
            return base::Errorf("plugin name is required for plugin at index %d", i);
        }
        if (step.Action.empty()) {
            log::Error("Plugin action is required", {{"plugin_name", step.Name}});
            return base::Errorf("plugin action is required for plugin %s", step.Name);
        }
    }
    return {};
}

base::Result<models::Scenario> ScenarioParserImpl::Parse(const std::string& path) const {
    auto bytes = base::ReadFile(path);
    if (!bytes) {
        auto err = base::Errorf("failed to read scenario file %s: %w", path, bytes.error());
        log::Error("Failed to read scenario file", {{"file_path", path}, {"error", err}});
        return err;
    }
    return ParseYAML(*bytes);
}

base::Result<models::Scenario> ScenarioParserImpl::ParseYAML(std::string_view bytes) const {
    auto scenario = models::ScenarioFromYAML(bytes);
    if (!scenario) {
        auto err = base::Errorf("failed to parse YAML: %w", scenario.error());
        log::Error("Failed to parse YAML", {{"error", err}});
        return err;
    }
    // The hash covers the raw bytes and not the decoded model, so even a changed comment or space
    // gives another ID.
    scenario->ID = ContentID(bytes);
    if (scenario->Kind.empty()) {
        scenario->Kind = "scenario";
    }
    return scenario;
}

} // namespace dorvane::scenario
