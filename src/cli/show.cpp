#include "base/format.hpp"
#include "cli/commands.hpp"
#include "cli/table.hpp"
#include "cli/task_commands.hpp"

#include <iostream>
#include <map>
#include <optional>

namespace dorvane::cli {

namespace {

constexpr std::size_t kMaxDisplayNameRunes = 20;

// Scenarios looked up during one listing: absent (nullopt) when the lookup
// failed, so a deleted scenario costs one request however many tasks name it.
using scenarioCache = std::map<std::string, std::optional<models::Scenario>>;

const std::optional<models::Scenario>&
lookupScenario(APIClient& client, scenarioCache& cache, const std::string& id) {
    auto it = cache.find(id);
    if (it == cache.end()) {
        auto scenario = client.GetScenario(id);
        it = cache.emplace(id, scenario ? std::optional(std::move(*scenario)) : std::nullopt).first;
    }
    return it->second;
}

base::Status runShow(Invocation& inv) {
    auto client = getAPIClient(inv);
    auto tasks = client->ListTasks("");
    if (!tasks) {
        return base::Errorf("failed to list tasks: %w", tasks.error());
    }
    const bool all = inv.GetBool("all");
    std::vector<models::Task> kept;
    for (auto& task : *tasks) {
        // A queued task waits to run: it is shown with the running ones.
        if (all || task.Status == models::kTaskRunning || task.QueuePosition) {
            kept.push_back(std::move(task));
        }
    }
    const std::vector<taskItem> items = buildTaskItems(*client, kept);
    if (items.empty()) {
        std::cout << (all ? "No tasks found." : "No running tasks found.") << "\n";
        return {};
    }
    // The QUEUE column (the place in the server's admission queue) is there
    // only while some task waits, so the usual table stays as it was.
    std::map<std::string, std::int64_t> queued;
    for (const auto& task : kept) {
        if (task.QueuePosition) {
            queued.emplace(task.ID, *task.QueuePosition);
        }
    }
    std::vector<std::vector<std::string>> rows;
    rows.reserve(items.size());
    for (const auto& item : items) {
        rows.push_back({item.ID,
                        item.Status,
                        firstRunes(item.Name, kMaxDisplayNameRunes),
                        item.PluginVersion,
                        item.CreatedAt});
        if (!queued.empty()) {
            auto it = queued.find(item.ID);
            rows.back().push_back(it == queued.end() ? "" : std::to_string(it->second));
        }
    }
    std::vector<std::string> headers{"ID", "STATUS", "DISPLAYNAME", "PLUGIN_VERSION", "CREATED"};
    if (!queued.empty()) {
        headers.emplace_back("QUEUE");
    }
    writeDisplayWidthTable(std::cout, headers, rows, 2);
    std::cout << std::flush;
    return {};
}

} // namespace

std::string formatCreatedAt(const base::Time& createdAt) {
    if (createdAt.IsZero()) {
        return "N/A";
    }
    return base::FormatTime(createdAt, "%Y-%m-%d %H:%M:%S");
}

std::vector<taskItem> buildTaskItems(APIClient& client, const std::vector<models::Task>& tasks) {
    scenarioCache scenarios;
    std::vector<taskItem> items;
    items.reserve(tasks.size());
    for (const auto& task : tasks) {
        std::string name;
        std::string version;
        if (auto display = client.GetDisplayInfo(task.ID); display && !display->Name.empty()) {
            name = display->DisplayName;
            version = display->PluginVersion;
        }
        if (name.empty()) {
            if (const auto& scenario = lookupScenario(client, scenarios, task.ScenarioID)) {
                name = scenario->DisplayName;
                version = scenario->Version;
            }
        }
        if (name.empty()) {
            if (!task.PluginExecutions.empty()) {
                name = task.PluginExecutions.front().Name;
                version = task.PluginExecutions.front().PluginVersion;
            } else {
                name = task.ScenarioID.empty() ? "unknown-task" : "deleted-scenario";
            }
        }
        items.push_back({task.ID, task.Status, name, version, formatCreatedAt(task.CreatedAt)});
    }
    return items;
}

std::unique_ptr<Command> NewShowCommand() {
    auto cmd = MakeCommand(
        "show",
        "Show tasks",
        "Show tasks. By default shows only running tasks. Use --all to show all tasks.");
    cmd->Group = "task";
    cmd->Args = ArbitraryArgs();
    cmd->Flags = {BoolFlag("all", "a", "Show all tasks (including completed/failed/cancelled)")};
    cmd->Run = runShow;
    return cmd;
}

} // namespace dorvane::cli
