#pragma once

// How the API names a plugin: by a short ID (a prefix of its ID, as the
// listings show it) or by "name-version". Handlers resolve a reference here,
// in one place, so that every endpoint reads a reference the same way.

#include "base/error.hpp"
#include "plugin/definition.hpp"
#include "plugin/interfaces.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace dorvane::plugin {

// Whether `reference` reads as a short ID: 1 to 12 hexadecimal digits,
// either case. Anything else is taken as "name-version".
bool IsShortID(std::string_view reference);

// Finds a plugin that is not installed yet by its ID prefix, for example by
// installing it from the repository cache. Kept as an argument so that this
// folder does not depend on the template updater.
using IDPrefixFallback = std::function<base::Result<PluginDefinitionPtr>(const std::string&)>;

// The name and version `reference` stands for. A short ID is looked up among
// the installed plugins; when none matches and `fallback` is given, the
// fallback is asked instead. A "name-version" reference is only split: the
// plugin need not be installed yet.
//
// Errors: a prefix matching several plugins is returned as raised (it carries
// a models::AmbiguousIDError); a failed lookup reads "plugin not found: <why>";
// a reference that does not split reads "invalid plugin name ...".
[[nodiscard]] base::Result<NameVersion> ResolvePluginReference(
    PluginManager& manager, const std::string& reference, const IDPrefixFallback& fallback = {});

// The installed plugin `reference` stands for: a short ID by ID prefix,
// "name-version" by name and version. Errors as for ResolvePluginReference.
[[nodiscard]] base::Result<PluginDefinitionPtr> FindPluginByReference(PluginManager& manager,
                                                                      const std::string& reference);

} // namespace dorvane::plugin
