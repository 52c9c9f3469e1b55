#include "scenario/fuzz_entry.hpp"

#include "base/fuzz_entry.hpp"
#include "models/codec.hpp"
#include "scenario/parser.hpp"

#include <string>
#include <string_view>

namespace dorvane::scenario {

namespace {

using base::fuzz::Fail;

// The record's JSON text without its content ID, which follows the bytes.
std::string withoutID(models::Scenario scenario) {
    scenario.ID.clear();
    return models::ToJSON(scenario);
}

void checkScenario(std::string_view input) {
    const ScenarioParserImpl parser;
    auto scenario = parser.ParseYAML(input);
    if (!scenario) {
        return;
    }
    if (scenario->ID != ContentID(input) || scenario->Kind.empty()) {
        Fail("scenario", "a decoded scenario lacks its content ID or kind", input);
    }
    const bool valid = parser.Validate(*scenario).has_value();

    auto written = models::ScenarioToYAML(*scenario);
    if (!written) {
        Fail(
            "scenario", "a decoded scenario cannot be stored: " + written.error().message(), input);
    }
    auto again = parser.ParseYAML(*written);
    if (!again) {
        Fail("scenario", "the stored form does not decode: " + again.error().message(), *written);
    }
    const std::string first = withoutID(*scenario);
    if (withoutID(*again) != first) {
        Fail("scenario",
             "the YAML round trip changes the scenario",
             *written + "\n---\n" + first + "\n---\n" + withoutID(*again));
    }
    if (parser.Validate(*again).has_value() != valid) {
        Fail("scenario", "the stored form validates differently", *written);
    }

    const std::string json = models::ToJSON(*scenario);
    auto fromJSON = models::FromJSON<models::Scenario>(json);
    if (!fromJSON) {
        Fail("scenario", "the JSON form does not read back: " + fromJSON.error().message(), json);
    }
    if (models::ToJSON(*fromJSON) != json) {
        Fail("scenario", "the JSON round trip is not stable", json);
    }
}

} // namespace

int FuzzScenarioYAML(const std::uint8_t* data, std::size_t size) noexcept {
    return base::fuzz::Run("scenario", data, size, checkScenario);
}

} // namespace dorvane::scenario
