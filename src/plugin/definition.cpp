/*
 * Turns the text of a meta.yaml into a plugin definition, and joins or splits the keys under which
 * plugins are catalogued. Loading runs in a fixed order: decode, check the required parts and time
 * limits, then fill in defaults. A failure at either of the first two steps ends the load with an
 * error, so a caller gets a complete definition or none.
 */
#include "plugin/definition.hpp"

#include "base/format.hpp"

#include <exception>

namespace dorvane::plugin {

namespace {

base::Status check(const models::PluginDefinition& d) {
    if (d.BaseInfo.Name.empty()) {
        return base::Error("plugin name is required");
    }
    if (d.BaseInfo.PluginVersion.empty()) {
        return base::Error("pluginVersion is required");
    }
    if (d.BaseInfo.Description.empty()) {
        return base::Error("plugin description is required");
    }
    if (d.Run.Actions.empty()) {
        return base::Error("plugin must have at least one action");
    }
    // A time limit that cannot be read would only fail the first run that
    // needs it: refuse the definition instead.
    for (const auto& [key, action] : d.Run.Actions) {
        if (action.Timeout.empty()) {
            continue;
        }
        // Only a timeout that is present gets this far; an absent one is accepted as it is.
        // Reading it and testing its sign are separate steps, since zero or a negative length can
        // be readable.
        auto limit = base::ParseDuration(action.Timeout);
        if (!limit) {
            return base::Errorf("action %s: invalid timeout: %w", key, limit.error());
        }
        if (limit->count() <= 0) {
            return base::Errorf(
                "action %s: timeout %q is not a positive duration", key, action.Timeout);
        }
    }
    return {};
}

} // namespace

base::Result<models::PluginDefinition> LoadDefinitionFromYAML(std::string_view bytes) {
    base::Result<models::PluginDefinition> decoded;
    // The YAML layer reports errors as values, but this reads bytes from any
    // archive a repository serves: nothing it throws may escape discovery.
    try {
        decoded = models::PluginDefinitionFromYAML(bytes);
    } catch (const std::exception& e) {
        // Stored as a failed decode, so an exception and a reported error leave through the same
        // message below.
        decoded = base::Error(e.what());
    } catch (...) {
        decoded = base::Error("unknown error");
    }
    if (!decoded) {
        return base::Errorf("failed to parse meta.yaml: %w", decoded.error());
    }
    // Checked before the defaults go in: schemaVersion and kind are not among the checks, so
    // leaving them out is no error.
    DORVANE_TRY(check(*decoded));
    if (decoded->SchemaVersion.empty()) {
        decoded->SchemaVersion = "v1";
    }
    if (decoded->Kind.empty()) {
        decoded->Kind = "plugin";
    }
    return decoded;
}

std::string PluginKey(std::string_view name, std::string_view version) {
    std::string key;
    key.reserve(name.size() + 1 + version.size());
    key.append(name).append("-").append(version);
    return key;
}

base::Result<NameVersion> ParsePluginNameVersion(std::string_view text) {
    auto hyphen = text.rfind('-');
    // The length test also guards the read of the next character. "a-1.0-2" gives "a-1.0" and "2",
    // while "a-1.0-rc1" is refused because 'r' follows its last hyphen.
    if (hyphen != std::string_view::npos && hyphen != 0 && hyphen + 1 < text.size()) {
        char next = text[hyphen + 1];
        if ((next >= '0' && next <= '9') || next == 'v' || next == 'V') {
            return NameVersion{std::string(text.substr(0, hyphen)),
                               std::string(text.substr(hyphen + 1))};
        }
    }
    return base::Errorf("invalid plugin name %q", text);
}

} // namespace dorvane::plugin
