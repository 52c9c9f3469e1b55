#include "cli/client_config.hpp"

#include "base/format.hpp"

namespace dorvane::cli {

namespace {

// Written only by InitConfig, from the pre-run hook before any action runs;
// the tool is single-threaded until then.
config::ClientConfig& current() {
    static config::ClientConfig config;
    return config;
}

} // namespace

base::Status InitConfig(const std::string& path) {
    current() = config::ClientConfig{};
    auto loaded = config::LoadClientConfig();
    if (!loaded) {
        return base::Errorf("failed to create client config: %w", loaded.error());
    }
    // An explicit --config file is laid over the default files.
    if (!path.empty()) {
        if (auto overlay = config::LoadYAMLFile(*loaded, path); !overlay) {
            return base::Errorf("failed to load config file %s: %w", path, overlay.error());
        }
    }
    const std::string& timeout = loaded->Client.Timeout;
    if (!timeout.empty()) {
        if (auto parsed = base::ParseDuration(timeout); !parsed) {
            return base::Errorf("invalid client.timeout %q: %w", timeout, parsed.error());
        }
    }
    current() = std::move(*loaded);
    return {};
}

const config::ClientConfig& GetClientConfig() {
    return current();
}

} // namespace dorvane::cli
