/*
 * Collects the hosts of a task by walking its steps and merging the names in their targets with
 * the hosts of their action's inventory. inventoryHosts finds the inventory, either at a path on
 * this host or inside the plugin's archive, which it unpacks into a scratch directory.
 * listInventory then runs the program on it and parses the result. The two cache maps are shared
 * by all calls and guarded by mu, which inventoryHosts takes and listInventory relies on. A
 * failure at any stage yields no value, so that step's inventory adds nothing while the other
 * steps still count.
 */
#include "task/run_hosts.hpp"

#include "archive/extract.hpp"
#include "archive/reader.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "log/logger.hpp"
#include "plugin/action_runner.hpp"
#include "plugin/interfaces.hpp"
#include "task/admission.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace dorvane::task {

namespace {

// Stands for the plugin's directory while the action's paths are resolved;
// an inventory below it comes from the archive.
constexpr std::string_view kPluginDirMark = "/.dorvane-plugin-dir";

// A directory made for one look at an archive, removed with everything in it.
class ScratchDir {
public:
    // mkdtemp writes the final name over the X's in pattern. path is set only on success, so an
    // empty path tells the caller that no directory exists and the destructor that there is
    // nothing to remove.
    ScratchDir() {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);
        std::string pattern =
            (ec ? std::filesystem::path("/tmp") : base).string() + "/dorvane-inventory-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~ScratchDir() {
        if (!path.empty()) {
            (void)base::RemoveAll(path);
        }
    }
    // A copy would own the same path, and the first of the two destroyed would remove the
    // directory under the other.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path;
};

// Keeps the first of each name: {a, b} merged with {b, c} gives {a, b, c}. The scan is linear, so
// the cost grows with the product of the two sizes.
void merge(std::vector<std::string>& into, const std::vector<std::string>& hosts) {
    for (const auto& h : hosts) {
        if (std::ranges::find(into, h) == into.end()) {
            into.push_back(h);
        }
    }
}

} // namespace

RunHosts::RunHosts(std::shared_ptr<plugin::PluginManager> pluginManager, ArchivePath archive)
    : plugins(std::move(pluginManager)), archivePath(std::move(archive)) {}

std::vector<std::string> RunHosts::Of(const models::Task& task) {
    std::vector<std::string> hosts;
    for (const auto& step : task.PluginExecutions) {
        if (step.Config.is_object()) {
            if (auto it = step.Config.find("targets"); it != step.Config.end() && !it->is_null()) {
                if (auto named = TargetHosts(*it)) {
                    merge(hosts, *named);
                } else {
                    log::Warn("Targets of a step are neither a text nor a list of texts; the "
                              "run holds no host for them",
                              {{"task_id", task.ID}, {"plugin_name", step.Name}});
                }
            }
        }
        if (auto listed = inventoryHosts(step)) {
            merge(hosts, *listed);
        }
    }
    std::ranges::sort(hosts);
    return hosts;
}

// Returns no value, without a warning, when there is no plugin manager, the plugin or action is
// unknown, or the action has no inventory. Failures to read or list an inventory that is named do
// log.
std::optional<std::vector<std::string>>
RunHosts::inventoryHosts(const models::PluginExecution& step) {
    if (!plugins) {
        return std::nullopt;
    }
    auto definition = plugins->GetPlugin(step.Name, step.PluginVersion);
    if (!definition) {
        return std::nullopt;
    }
    auto action = (*definition)->Run.Actions.find(step.Action);
    if (action == (*definition)->Run.Actions.end() || action->second.Inventory.empty()) {
        return std::nullopt;
    }
    // A copy, because resolving rewrites the paths in place and the definition's own action must
    // keep its unresolved ones for the second resolution below.
    models::Action resolved = action->second;
    plugin::ActionRunner::resolveActionPaths(resolved, std::string(kPluginDirMark));
    // The trailing slash limits the match to paths below the mark. An inventory resolved to
    // /.dorvane-plugin-dir/env/hosts.ini gives env/hosts.ini as its path inside the archive.
    const std::string mark = std::string(kPluginDirMark) + "/";

    // Held until return, through unpacking and the program's run, so a second caller waits here
    // and then looks in the filled maps.
    std::unique_lock lock(mu);
    if (!resolved.Inventory.starts_with(mark)) {
        // A path on this host, outside the plugin.
        const auto dir = std::filesystem::path(resolved.Inventory).parent_path().string();
        return listInventory(resolved.Inventory, dir);
    }
    const std::string inside = resolved.Inventory.substr(mark.size());
    const std::string archive = archivePath ? archivePath(step.Name, step.PluginVersion) : "";
    auto info = base::Stat(archive);
    if (archive.empty() || !info) {
        log::Warn("Plugin archive not readable; the run holds no host of its inventory",
                  {{"plugin_name", step.Name}, {"inventory", action->second.Inventory}});
        return std::nullopt;
    }
    // The inner path is part of the key because one archive may hold several inventories. The
    // newlines keep the fields apart: size 12 with time 3 cannot read as size 1 with time 23.
    const std::string identity =
        base::Sprintf("%s\n%d\n%d\n%s", archive, info->size, info->mtimeNanos, inside);
    // Going through the digest lets archives that carry the same inventory share one listing. A
    // hit on both maps skips the unpacking as well as the program.
    if (auto known = archiveDigest.find(identity); known != archiveDigest.end()) {
        if (auto hosts = byDigest.find(known->second); hosts != byDigest.end()) {
            return hosts->second;
        }
    }
    ScratchDir scratch;
    if (scratch.path.empty()) {
        log::Warn("Failed to make a directory to read an inventory",
                  {{"plugin_name", step.Name}, {"error", base::ErrnoText(errno)}});
        return std::nullopt;
    }
    const std::string root = scratch.path + "/plugin";
    auto reader = archive::FileReader::Open(archive);
    if (!reader) {
        log::Warn("Failed to open plugin archive to read its inventory",
                  {{"plugin_name", step.Name}, {"error", reader.error()}});
        return std::nullopt;
    }
    if (auto unpacked = archive::ExtractTarGzStripFirstDir(*reader, root); !unpacked) {
        log::Warn("Failed to unpack plugin archive to read its inventory",
                  {{"plugin_name", step.Name}, {"error", unpacked.error()}});
        return std::nullopt;
    }
    // Starts again from the unresolved action, since the earlier copy holds paths under the mark,
    // and resolves it against the real directory.
    resolved = action->second;
    plugin::ActionRunner::resolveActionPaths(resolved, root);
    const auto dir = resolved.WorkingDir;
    auto hosts = listInventory(resolved.Inventory, dir);
    // Recorded only when the inventory has a digest and was listed, so a directory inventory or a
    // failed listing unpacks the archive again next time.
    if (auto digest = base::Sha256FileHex(resolved.Inventory); digest && hosts) {
        archiveDigest[identity] = *digest;
    }
    return hosts;
}

std::optional<std::vector<std::string>> RunHosts::listInventory(const std::string& path,
                                                                const std::string& dir) {
    // A directory inventory has no single digest: it is listed every time.
    auto digest = base::Sha256FileHex(path);
    if (digest) {
        if (auto hit = byDigest.find(*digest); hit != byDigest.end()) {
            return hit->second;
        }
    }
    ScratchDir scratch;
    if (scratch.path.empty()) {
        log::Warn("Failed to make a directory to list an inventory",
                  {{"inventory", path}, {"error", base::ErrnoText(errno)}});
        return std::nullopt;
    }
    // The listing goes to a file so that whatever the program prints cannot mix with the JSON. The
    // captured output serves only the warning below.
    const std::string listing = scratch.path + "/list.json";
    base::Command command;
    command.program = "ansible-inventory";
    command.args = {"-i", path, "--list", "--output", listing};
    command.dir = dir;
    // mu stays held while the program runs, so this limit also bounds the wait of other callers.
    command.timeout = listTimeout;
    command.grace = std::chrono::seconds{1};
    const base::ProcessResult ran = base::RunCommand(base::Context::Background(), command);
    std::optional<std::vector<std::string>> hosts;
    if (ran.status) {
        if (auto text = base::ReadFile(listing)) {
            hosts = InventoryHosts(*text);
        }
    }
    if (!hosts) {
        std::string output = ran.output.substr(0, 512);
        log::Warn("Failed to list the hosts of an inventory; the run holds none of them",
                  {{"inventory", path},
                   {"error",
                    ran.status ? std::string("unreadable listing") : ran.status.error().message()},
                   {"output", output}});
        return std::nullopt;
    }
    // Only a successful listing is kept, an empty one included; after a failure the next call runs
    // the program again.
    if (digest) {
        byDigest[*digest] = *hosts;
    }
    return hosts;
}

} // namespace dorvane::task
