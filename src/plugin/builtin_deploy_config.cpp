/*
 * Gives a run's configuration a default persist root directory where it has none.
 */
#include "plugin/builtin_deploy_config.hpp"

#include "base/format.hpp"
#include "plugin/detail/text.hpp"

namespace dorvane::plugin {

base::Status ApplyBuiltinDeployConfig(base::Value& configuration) {
    if (configuration.is_null()) {
        configuration = base::Value::object();
    }
    if (!configuration.is_object()) {
        return base::Errorf("configuration must be a map, got %T", configuration);
    }
    if (auto it = configuration.find(kPersistRootDirKey); it != configuration.end()) {
        // A number or map is kept, so readers cannot assume text; "  " trims to nothing and falls
        // through to the default.
        if (!it->is_string() || !detail::TrimSpace(it->get_ref<const std::string&>()).empty()) {
            return {};
        }
    }
    configuration[kPersistRootDirKey] = kDefaultPersistRootDir;
    return {};
}

} // namespace dorvane::plugin
