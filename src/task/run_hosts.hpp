#pragma once

// The hosts a task's run will touch, as admission holds them: for every step,
// the names in its `targets` and, when its action names an inventory, the
// hosts `ansible-inventory --list` reports for that inventory.
//
// An inventory inside the plugin archive is read from a private extraction of
// the archive; its listing is cached by the inventory file's SHA-256 (and the
// digest by the archive's path, size and modification time), so the program
// runs once per distinct inventory, not once per task.

#include "models/task.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dorvane::plugin {
class PluginManager;
}

namespace dorvane::task {

class RunHosts {
public:
    // The archive of a plugin version, where the action's files come from.
    using ArchivePath =
        std::function<std::string(const std::string& name, const std::string& version)>;

    RunHosts(std::shared_ptr<plugin::PluginManager> plugins, ArchivePath archivePath);

    // The host keys (see HostKey) of every step of `task`, sorted, each once.
    // A `targets` of the wrong kind and an inventory that cannot be listed add
    // nothing and log a warning.
    [[nodiscard]] std::vector<std::string> Of(const models::Task& task);

    // How long one `ansible-inventory` may run.
    void SetListTimeout(std::chrono::milliseconds timeout) { listTimeout = timeout; }

private:
    [[nodiscard]] std::optional<std::vector<std::string>>
    inventoryHosts(const models::PluginExecution& step);
    // The listing of the inventory at `path`, run in `dir`; cached by digest.
    [[nodiscard]] std::optional<std::vector<std::string>> listInventory(const std::string& path,
                                                                        const std::string& dir);

    std::shared_ptr<plugin::PluginManager> plugins;
    ArchivePath archivePath;
    std::chrono::milliseconds listTimeout{std::chrono::seconds{30}};

    // One listing at a time: many tasks admitted together on one inventory
    // run the program once and find the cache filled.
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> byDigest; // inventory SHA-256 -> hosts
    std::map<std::string, std::string> archiveDigest; // archive identity + inventory -> SHA-256
};

} // namespace dorvane::task
