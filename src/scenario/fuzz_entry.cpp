/*
 * Checks that a scenario document survives being stored and read again. FuzzScenarioYAML hands the
 * input to checkScenario through base::fuzz::Run; checkScenario parses it, writes it as YAML and
 * parses that, then does a similar round trip through JSON. A broken property is reported through
 * Fail, with the text that shows it.
 */
#include "scenario/fuzz_entry.hpp"

#include "base/fuzz_entry.hpp"
#include "models/codec.hpp"
#include "scenario/parser.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace dorvane::scenario {

namespace {

using base::fuzz::Fail;

// The record's JSON text without its content ID, which follows the bytes.
std::string withoutID(models::Scenario scenario) {
    scenario.ID.clear();
    return models::ToJSON(scenario);
}

// Relies on Fail not returning, since the result is dereferenced right after the check.
models::Scenario readJSON(const std::string& json) {
    auto scenario = models::FromJSON<models::Scenario>(json);
    if (!scenario) {
        Fail("scenario", "the JSON form does not read back: " + scenario.error().message(), json);
    }
    return std::move(*scenario);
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
    // Recorded rather than required: a scenario that decodes but is invalid must still round-trip,
    // and must stay invalid.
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
    // Compared without IDs because the rewritten YAML may differ in its bytes, and so in its
    // content ID, while meaning the same.
    const std::string first = withoutID(*scenario);
    if (withoutID(*again) != first) {
        Fail("scenario",
             "the YAML round trip changes the scenario",
             *written + "\n---\n" + first + "\n---\n" + withoutID(*again));
    }
    if (parser.Validate(*again).has_value() != valid) {
        Fail("scenario", "the stored form validates differently", *written);
    }

    // JSON reads every number as a double, so an integer of the YAML beyond
    // 2^53 comes back rounded from the first read; from then on the text
    // must not change.
    const std::string json = models::ToJSON(readJSON(models::ToJSON(*scenario)));
    if (const std::string reread = models::ToJSON(readJSON(json)); reread != json) {
        Fail("scenario", "the JSON round trip is not stable", json + "\n---\n" + reread);
    }
}

} // namespace

int FuzzScenarioYAML(const std::uint8_t* data, std::size_t size) noexcept {
    return base::fuzz::Run("scenario", data, size, checkScenario);
}

} // namespace dorvane::scenario
