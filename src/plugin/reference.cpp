/*
 * Turns the text that names a plugin into a name and version, or into the plugin's definition.
 * Both lookups ask IsShortID first: a short ID goes to the manager's ID lookup, other text to
 * ParsePluginNameVersion. Only ResolvePluginReference can pass a failed ID lookup on to a
 * fallback, and only FindPluginByReference asks the manager about a parsed name and version. Parse
 * errors are returned unwrapped.
 */
#include "plugin/reference.hpp"

#include "base/format.hpp"
#include "models/ambiguous_id_error.hpp"
#include "models/plugin.hpp"

namespace dorvane::plugin {

namespace {

base::Error notFound(const base::Error& cause) {
    return base::Errorf("plugin not found: %w", cause);
}

// An ambiguous prefix already says what to do about it; any other failure
// of a lookup is a plugin not found.
base::Error lookupFailure(const base::Error& cause) {
    if (cause.Is<models::AmbiguousIDError>()) {
        return cause;
    }
    return notFound(cause);
}

NameVersion nameVersionOf(const PluginDefinitionPtr& definition) {
    return NameVersion{definition->BaseInfo.Name, definition->BaseInfo.PluginVersion};
}

} // namespace

// The ID reading wins over the name reading: "cafe" is taken as an ID, while "cafe-1" fails at the
// dash and is parsed as a name and version.
bool IsShortID(std::string_view reference) {
    if (reference.empty() || reference.size() > 12) {
        return false;
    }
    for (const char c : reference) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

base::Result<NameVersion> ResolvePluginReference(PluginManager& manager,
                                                 const std::string& reference,
                                                 const IDPrefixFallback& fallback) {
    if (!IsShortID(reference)) {
        return ParsePluginNameVersion(reference);
    }
    auto definition = manager.GetPluginByID(reference);
    if (definition) {
        return nameVersionOf(*definition);
    }
    // Ambiguity is tested before the fallback, so a prefix shared by several plugins is reported
    // and not settled by it. Any other lookup error gives way to the fallback's result when there
    // is one.
    if (definition.error().Is<models::AmbiguousIDError>() || !fallback) {
        return lookupFailure(definition.error());
    }
    // The fallback's own failure, ambiguous or not, is a plugin not found.
    auto found = fallback(reference);
    if (!found) {
        return notFound(found.error());
    }
    return nameVersionOf(*found);
}

base::Result<PluginDefinitionPtr> FindPluginByReference(PluginManager& manager,
                                                        const std::string& reference) {
    if (IsShortID(reference)) {
        auto definition = manager.GetPluginByID(reference);
        if (!definition) {
            return lookupFailure(definition.error());
        }
        return *definition;
    }
    auto split = ParsePluginNameVersion(reference);
    if (!split) {
        return split.error();
    }
    auto definition = manager.GetPlugin(split->name, split->version);
    if (!definition) {
        return notFound(definition.error());
    }
    return *definition;
}

} // namespace dorvane::plugin
