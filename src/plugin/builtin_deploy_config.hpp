#pragma once

// The configuration key every plugin run carries: where plugins keep data
// that outlives a run on the target hosts.

#include "base/error.hpp"
#include "base/value.hpp"

namespace dorvane::plugin {

inline constexpr const char* kPersistRootDirKey = "PersistRootDir";
// Stored as written: "$HOME" is left for the shell on the target host.
inline constexpr const char* kDefaultPersistRootDir = "$HOME/.dorvane";

// Sets "PersistRootDir" in `configuration` to "$HOME/.dorvane" unless it
// already holds a value that is not text or a text that is not blank. A null
// `configuration` becomes a new map first; the change is made in place, so
// every holder of the map sees the key. Fails only when `configuration` is
// neither null nor a map.
[[nodiscard]] base::Status ApplyBuiltinDeployConfig(base::Value& configuration);

} // namespace dorvane::plugin
