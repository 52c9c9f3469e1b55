#pragma once

// Reading a plugin definition (meta.yaml) and naming plugins.

#include "base/error.hpp"
#include "models/plugin.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace dorvane::plugin {

// Decodes meta.yaml bytes and applies the catalogue's checks (name,
// pluginVersion, description, at least one action, in that order) and
// defaults (schemaVersion "v1", kind "plugin"). The ID is left as written;
// the catalogue replaces it. Never throws, whatever `bytes` hold.
[[nodiscard]] base::Result<models::PluginDefinition> LoadDefinitionFromYAML(std::string_view bytes);

// The catalogue key of a plugin: "<name>-<version>".
std::string PluginKey(std::string_view name, std::string_view version);

struct NameVersion {
    std::string name;
    std::string version;
};

// Splits "my-plugin-1.0.0" at the last hyphen into "my-plugin" and "1.0.0".
// The hyphen must be neither first nor last and be followed by a decimal
// digit, "v" or "V" (kept in the version); otherwise "invalid plugin name %q".
[[nodiscard]] base::Result<NameVersion> ParsePluginNameVersion(std::string_view text);

} // namespace dorvane::plugin
