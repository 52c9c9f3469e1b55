#pragma once

// The settings precheck: after injection, a run's configuration must hold
// every required key, every optional setting must declare a default, and
// every mapping must be fed. The precheck reports; it never fails.

#include "base/json.hpp"
#include "base/value.hpp"
#include "models/plugin.hpp"

#include <optional>
#include <string>
#include <vector>

namespace dorvane::precheck {

inline constexpr const char* kMustFieldsMissing = "MUST_FIELDS_MISSING";
inline constexpr const char* kCouldDefaultsMissing = "COULD_DEFAULTS_MISSING";
inline constexpr const char* kMapSourceFieldsMissing = "MAP_SOURCE_FIELDS_MISSING";

// One finding.
struct PrecheckError {
    std::string Code;
    std::string Message;
    std::vector<std::string> Details; // omitted from JSON when empty
};

struct PrecheckResult {
    bool Valid = true;
    std::vector<PrecheckError> Errors; // in the order of the checks; empty when valid
};

// {"code":…,"message":…,"details":[…]}.
void WriteJSON(base::json::Writer& w, const PrecheckError& e);

// Checks `configuration` (the merged configuration, an object; anything else
// counts as empty) against `settings`. Without settings the result is valid.
// Presence alone counts: a null or empty value is present.
PrecheckResult CheckSettings(const std::optional<models::Settings>& settings,
                             const base::Value& configuration);
PrecheckResult CheckSettings(const models::Settings& settings, const base::Value& configuration);

// The one-line text of the findings of `result`:
// "[CODE] message: [detail detail]; [CODE] message".
std::string Summary(const PrecheckResult& result);

} // namespace dorvane::precheck
