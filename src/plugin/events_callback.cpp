#include "plugin/events_callback.hpp"

#include "base/files.hpp"
#include "base/format.hpp"

#include <mutex>
#include <optional>

namespace dorvane::plugin {

namespace {

// As everything else under the storage directory: the server's user only.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kPluginMode = 0600;

std::mutex installedMu;
std::filesystem::path installedDir; // guarded by installedMu

// The value of the last entry named `name`, if any.
std::optional<std::string> lookup(const std::vector<std::string>& env, std::string_view name) {
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
        const std::string_view entry = *it;
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return std::string(entry.substr(name.size() + 1));
        }
    }
    return std::nullopt;
}

bool listsName(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        while (!item.empty() && item.back() == ' ') {
            item.remove_suffix(1);
        }
        if (item == name) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace

base::Result<std::filesystem::path> InstallEventsCallback(const std::filesystem::path& runtimeDir) {
    const auto dir = runtimeDir / "ansible" / "callback_plugins";
    if (auto made = base::MakeDirs(dir, kDirMode); !made) {
        return base::Errorf("failed to create %s: %w", dir.string(), made.error());
    }
    const auto file = dir / (std::string(kEventsCallbackName) + ".py");
    if (auto written = base::WriteFileAtomic(file, EventsCallbackSource(), kPluginMode); !written) {
        return base::Errorf("failed to write %s: %w", file.string(), written.error());
    }
    std::lock_guard lock(installedMu);
    installedDir = dir;
    return dir;
}

std::filesystem::path EventsCallbackDir() {
    std::lock_guard lock(installedMu);
    return installedDir;
}

std::vector<std::string> WithEventsCallback(std::vector<std::string> env,
                                            const std::filesystem::path& callbackDir,
                                            const std::filesystem::path& eventsFile) {
    std::string plugins = callbackDir.string();
    if (auto existing = lookup(env, "ANSIBLE_CALLBACK_PLUGINS"); existing && !existing->empty()) {
        plugins += ':';
        plugins += *existing;
    }
    std::string enabled(kEventsCallbackName);
    if (auto existing = lookup(env, "ANSIBLE_CALLBACKS_ENABLED"); existing && !existing->empty()) {
        enabled = listsName(*existing, kEventsCallbackName) ? *existing : *existing + "," + enabled;
    }
    env.push_back("ANSIBLE_CALLBACK_PLUGINS=" + plugins);
    env.push_back("ANSIBLE_CALLBACKS_ENABLED=" + enabled);
    env.push_back(std::string(kEventsFileVariable) + "=" + eventsFile.string());
    return env;
}

} // namespace dorvane::plugin
