#pragma once

// Configuration injection: a run's configuration laid over what a plugin's
// settings contract declares (typed optional settings with defaults, and a
// map that copies a runtime value under the key the plugin reads).

#include "base/error.hpp"
#include "base/value.hpp"
#include "models/plugin.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::plugin {

inline constexpr const char* kSettingValueInvalid = "SETTING_VALUE_INVALID";
inline constexpr const char* kMappedSettingValueInvalid = "MAPPED_SETTING_VALUE_INVALID";

// The payload of a failed injection; the error's text is `Message` alone.
// Callers test for it with `err.Is<plugin::InjectorError>()`.
struct InjectorError {
    std::string Code;
    std::string Message;
    std::vector<std::string> Details;
};

// Configuration key -> where its value came from ("runtime_value",
// "plugin_default", "mapped_runtime_value:<source>-><target>").
using InjectionTrace = std::map<std::string, std::string>;

// Stateless; safe to share between threads.
class defaultInjector {
public:
    // The merged configuration, a new map; `runtime` (a map or null) is not
    // changed. Fails with an InjectorError payload at the first value that
    // does not fit its setting type.
    [[nodiscard]] base::Result<base::Value> Inject(const models::Settings& settings,
                                                   const base::Value& runtime) const;
};

// The injection itself; fills `trace` when given and logs it at debug level.
[[nodiscard]] base::Result<base::Value> mergeConfig(const models::Settings& settings,
                                                    const base::Value& runtime,
                                                    InjectionTrace* trace = nullptr);

// "string": the value must be text. "string[]": see normalizeStringSlice.
// Any other type (compared after trimming white space) passes the value
// through unchanged.
[[nodiscard]] base::Result<base::Value> normalizeBySettingType(std::string_view type,
                                                               const base::Value& value);

// A list of texts, or a comma-separated text, as a list of trimmed, non-empty,
// distinct texts in order of first occurrence.
[[nodiscard]] base::Result<base::Value> normalizeStringSlice(const base::Value& value);

} // namespace dorvane::plugin
