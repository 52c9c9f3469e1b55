#pragma once

// Scenario documents: decoding with the content ID, and validation.

#include "base/error.hpp"
#include "models/scenario.hpp"

#include <string>
#include <string_view>

namespace dorvane::scenario {

class ScenarioParser {
public:
    virtual ~ScenarioParser() = default;
    // The first violation of the document rules, or success.
    [[nodiscard]] virtual base::Status Validate(const models::Scenario& scenario) const = 0;
};

// Stateless; shared by the scenario manager and executor.
class ScenarioParserImpl final : public ScenarioParser {
public:
    [[nodiscard]] base::Status Validate(const models::Scenario& scenario) const override;

    // Reads the file at `path` and decodes it with ParseYAML.
    [[nodiscard]] base::Result<models::Scenario> Parse(const std::string& path) const;

    // Decodes a scenario document. `id` becomes the content ID of `bytes`
    // (the first 12 hex digits of their SHA-256), whatever the document says;
    // an empty `kind` becomes "scenario". No validation.
    [[nodiscard]] base::Result<models::Scenario> ParseYAML(std::string_view bytes) const;
};

// The first 12 lowercase hexadecimal digits of the SHA-256 of `bytes`.
std::string ContentID(std::string_view bytes);

} // namespace dorvane::scenario
