#pragma once

// `dorvane deploy`: create a task from a scenario or from one plugin action,
// start it, and optionally watch it.

#include "base/error.hpp"
#include "base/value.hpp"
#include "cli/client.hpp"
#include "cli/log_display.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dorvane::cli {

// "true" and "false" (lower case only) become booleans, base-10 integers
// that fit in 64 bits (optional sign) become integers, anything else stays
// text.
base::Value parseValue(std::string_view text);

// The "key=value" entries as an object, split at the first "="; entries
// without "=" are skipped and later keys replace earlier ones.
base::Value parseConfig(const std::vector<std::string>& entries);

// Both fail, before anything is started, when the server's answer names no
// task to start. `messages` is how the watch prints log messages.
[[nodiscard]] base::Status deployScenario(APIClient& client,
                                          const std::string& scenarioID,
                                          bool watch,
                                          bool forceUpdate,
                                          MessageText messages = MessageText::Escaped);

[[nodiscard]] base::Status deployPlugin(APIClient& client,
                                        const std::string& pluginName,
                                        const std::string& action,
                                        const base::Value& config,
                                        bool watch,
                                        bool forceUpdate,
                                        MessageText messages = MessageText::Escaped);

} // namespace dorvane::cli
