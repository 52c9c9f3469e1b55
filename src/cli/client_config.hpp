#pragma once

// The process-wide client configuration. The root's pre-run hook loads it once
// with `InitConfig` before any client command runs; everything else only reads it.

#include "base/error.hpp"
#include "config/config.hpp"

#include <string>

namespace dorvane::cli {

// Loads the client configuration: the defaults and the default client files,
// then the file at `path` when it is not empty (a missing file is skipped),
// then checks that `client.timeout` is duration text. On failure the previous
// configuration is gone and the defaults stand.
[[nodiscard]] base::Status InitConfig(const std::string& path);

// The configuration `InitConfig` loaded, or the defaults before it ran.
const config::ClientConfig& GetClientConfig();

} // namespace dorvane::cli
