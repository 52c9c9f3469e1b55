/*
 * Compares plugin settings with a configuration and gathers the gaps as findings. Three checks run
 * in a fixed order, over required keys, optional settings and mappings; each adds at most one
 * finding, which lists all the keys that failed it. No check stops the next, so one call shows
 * every gap. WriteJSON and Summary turn findings into JSON and a line of text.
 */
#include "precheck/precheck.hpp"

#include "base/format.hpp"

namespace dorvane::precheck {

namespace {

// A configuration that is not an object holds no key, so each required key and each mapping is
// then reported.
bool hasKey(const base::Value& configuration, const std::string& key) {
    return configuration.is_object() && configuration.contains(key);
}

// A default counts as given unless it is absent or null, as in injection.
bool hasDefault(const models::SettingField& field) {
    return !field.Default.is_null();
}

} // namespace

void WriteJSON(base::json::Writer& w, const PrecheckError& e) {
    w.BeginObject();
    w.Key("code");
    w.String(e.Code);
    w.Key("message");
    w.String(e.Message);
    if (!e.Details.empty()) {
        w.Key("details");
        w.BeginArray();
        for (const auto& d : e.Details) {
            w.String(d);
        }
        w.EndArray();
    }
    w.EndObject();
}

PrecheckResult CheckSettings(const std::optional<models::Settings>& settings,
                             const base::Value& configuration) {
    if (!settings) {
        return {};
    }
    return CheckSettings(*settings, configuration);
}

PrecheckResult CheckSettings(const models::Settings& settings, const base::Value& configuration) {
    PrecheckResult result;

    std::vector<std::string> missing;
    for (const auto& key : settings.Must) {
        if (!hasKey(configuration, key)) {
            missing.push_back(key);
        }
    }
    if (!missing.empty()) {
        result.Errors.push_back(
            {kMustFieldsMissing, "Missing required configuration parameters", std::move(missing)});
    }

    // The configuration is deliberately not consulted here: an optional
    // setting must carry its own default whatever a particular run supplies.
    std::vector<std::string> withoutDefault;
    for (const auto& field : settings.Could) {
        if (field.Key.empty()) {
            withoutDefault.emplace_back("<empty key>");
        } else if (!hasDefault(field)) {
            withoutDefault.push_back(field.Key);
        }
    }
    if (!withoutDefault.empty()) {
        result.Errors.push_back({kCouldDefaultsMissing,
                                 "Missing default values for optional configuration parameters",
                                 std::move(withoutDefault)});
    }

    std::vector<std::string> unfed;
    for (const auto& [source, target] : settings.Map) {
        // Either side feeds a mapping. With "a" mapped to "b", a configuration holding just "b"
        // passes; with neither, "a" is reported, the source and not the target.
        if (!hasKey(configuration, source) && !hasKey(configuration, target)) {
            unfed.push_back(source);
        }
    }
    if (!unfed.empty()) {
        result.Errors.push_back({kMapSourceFieldsMissing,
                                 "Missing source configuration parameters for mapping",
                                 std::move(unfed)});
    }

    // Set after the last check, since any of the three may have added a finding.
    result.Valid = result.Errors.empty();
    return result;
}

std::string Summary(const PrecheckResult& result) {
    std::string text;
    for (const auto& e : result.Errors) {
        // Empty text means no finding came before, so there is no leading separator, and a valid
        // result gives an empty string.
        if (!text.empty()) {
            text += "; ";
        }
        text += base::Sprintf("[%s] %s", e.Code, e.Message);
        if (!e.Details.empty()) {
            text += base::Sprintf(": %v", e.Details);
        }
    }
    return text;
}

} // namespace dorvane::precheck
