/*
 * Prints the task table: runShow picks the tasks, buildTaskItems turns them into text, and
 * writeDisplayWidthTable lines them up. With --all the tasks come from listTaskPages, which
 * gathers pages and may bring display records along; otherwise one unpaged answer is filtered
 * here. Names fall back through several sources, so a failed lookup alters a row but does not fail
 * the command, while a failed listing does. The queue positions decide both header and row width,
 * so they are gathered before the table is laid out.
 */
#include "base/format.hpp"
#include "cli/commands.hpp"
#include "cli/table.hpp"
#include "cli/task_commands.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <set>

namespace dorvane::cli {

namespace {

// Counted in code points, not columns: a name of 20 wide characters still fills 40 columns.
constexpr std::size_t kMaxDisplayNameRunes = 20;

// Scenarios looked up during one listing: absent (nullopt) when the lookup
// failed, so a deleted scenario costs one request however many tasks name it.
using scenarioCache = std::map<std::string, std::optional<models::Scenario>>;

// The returned reference points into the cache and stays good while the cache lives, since later
// inserts into a std::map do not move its entries.
const std::optional<models::Scenario>&
lookupScenario(APIClient& client, scenarioCache& cache, const std::string& id) {
    auto it = cache.find(id);
    if (it == cache.end()) {
        auto scenario = client.GetScenario(id);
        it = cache.emplace(id, scenario ? std::optional(std::move(*scenario)) : std::nullopt).first;
    }
    return it->second;
}

// `show --all` asks for the listing in pages of this many tasks, so a large
// table never comes as one answer of many megabytes.
constexpr std::int64_t kShowPageSize = 250;

base::Status runShow(Invocation& inv) {
    auto client = getAPIClient(inv);
    const bool all = inv.GetBool("all");
    // A negative limit becomes 0, which both branches below take as no limit.
    const std::int64_t limit = std::max<std::int64_t>(inv.GetInt("limit"), 0);
    std::vector<taskItem> items;
    // The QUEUE column (the place in the server's admission queue) is there
    // only while some task waits, so the usual table stays as it was.
    std::map<std::string, std::int64_t> queued;
    auto noteQueued = [&queued](const std::vector<models::Task>& tasks) {
        for (const auto& task : tasks) {
            if (task.QueuePosition) {
                queued.emplace(task.ID, *task.QueuePosition);
            }
        }
    };
    if (all) {
        auto listing = listTaskPages(*client, limit);
        if (!listing) {
            return base::Errorf("failed to list tasks: %w", listing.error());
        }
        noteQueued(listing->Tasks);
        // The gathered displays are passed on only when every page had them; after one page
        // without, buildTaskItems gets null and asks for each task's record itself.
        items = buildTaskItems(
            *client, listing->Tasks, listing->WithDisplays ? &listing->Displays : nullptr);
    } else {
        auto tasks = client->ListTasks("");
        if (!tasks) {
            return base::Errorf("failed to list tasks: %w", tasks.error());
        }
        // The limit counts tasks that pass the filter, not tasks received: with a limit of 2 and
        // five waiting or running tasks among thirty, the first two of the five are kept.
        std::vector<models::Task> kept;
        for (auto& task : *tasks) {
            // A queued task waits to run: it is shown with the running ones.
            if ((task.Status == models::kTaskRunning || task.QueuePosition) &&
                (limit == 0 || std::cmp_less(kept.size(), limit))) {
                kept.push_back(std::move(task));
            }
        }
        noteQueued(kept);
        items = buildTaskItems(*client, kept);
    }
    if (items.empty()) {
        std::cout << (all ? "No tasks found." : "No running tasks found.") << "\n";
        return {};
    }
    std::vector<std::vector<std::string>> rows;
    rows.reserve(items.size());
    for (const auto& item : items) {
        rows.push_back({item.ID,
                        item.Status,
                        firstRunes(item.Name, kMaxDisplayNameRunes),
                        item.PluginVersion,
                        item.CreatedAt});
        // The same test adds the QUEUE header below; the two must agree, because the table drops
        // cells beyond the header count. A task that is not waiting gets an empty cell.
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

base::Result<TaskPage> listTaskPages(APIClient& client, std::int64_t limit) {
    TaskPage listing;
    listing.WithDisplays = true;
    std::set<std::string> seen;
    std::int64_t offset = 0;
    while (limit == 0 || std::cmp_less(listing.Tasks.size(), limit)) {
        // The last request is trimmed to what is missing: a limit of 600 asks for 250, 250 and 100
        // when no task repeats. Skipped repeats leave the count short, so the loop goes on for the
        // rest.
        const std::int64_t want =
            limit == 0
                ? kShowPageSize
                : std::min(kShowPageSize, limit - static_cast<std::int64_t>(listing.Tasks.size()));
        auto page = client.ListTaskPage(want, offset);
        if (!page) {
            return page.error();
        }
        // More than asked for: the server ignores paging and this is the
        // whole listing.
        const bool whole = std::cmp_greater(page->Tasks.size(), want);
        // One page without records clears the flag for good, yet Displays still gets an entry per
        // task so that both vectors keep the same index.
        if (!page->WithDisplays) {
            listing.WithDisplays = false;
        }
        for (std::size_t i = 0; i < page->Tasks.size(); ++i) {
            // Needed for a server that answers with more than was asked, as the loop condition is
            // checked only between pages.
            if (limit != 0 && std::cmp_greater_equal(listing.Tasks.size(), limit)) {
                break;
            }
            // A task created between two pages moves the older ones down:
            // one already listed may come again.
            if (!seen.insert(page->Tasks[i].ID).second) {
                continue;
            }
            listing.Displays.push_back(page->WithDisplays ? std::move(page->Displays[i])
                                                          : std::nullopt);
            listing.Tasks.push_back(std::move(page->Tasks[i]));
        }
        // Advances by what the server sent, repeats included, since the offset counts positions in
        // its listing and not tasks kept here.
        offset += static_cast<std::int64_t>(page->Tasks.size());
        // With 500 tasks in pages of 250, the second page brings the offset to Total and ends the
        // loop without an empty third request.
        if (whole || std::cmp_less(page->Tasks.size(), want) || offset >= page->Total) {
            break;
        }
    }
    // The number of tasks returned, not the total the server reported.
    listing.Total = static_cast<std::int64_t>(listing.Tasks.size());
    return listing;
}

std::vector<taskItem>
buildTaskItems(APIClient& client,
               const std::vector<models::Task>& tasks,
               const std::vector<std::optional<models::DisplayInfo>>* displays) {
    scenarioCache scenarios;
    std::vector<taskItem> items;
    items.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const models::Task& task = tasks[i];
        std::string name;
        std::string version;
        if (displays != nullptr) {
            // The test is on Name but the text shown is DisplayName: a record with a Name and an
            // empty DisplayName sets the version, then the search for a name goes on below.
            if (const auto& display = (*displays)[i]; display && !display->Name.empty()) {
                name = display->DisplayName;
                version = display->PluginVersion;
            }
        } else if (auto display = client.GetDisplayInfo(task.ID);
                   display && !display->Name.empty()) {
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
                // The version stays as it was here: empty, unless a source above had one but no
                // display name.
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
    cmd->Flags = {BoolFlag("all", "a", "Show all tasks (including completed/failed/cancelled)"),
                  IntFlag("limit", "", 0, "Show only the newest N tasks (0: all)")};
    cmd->Run = runShow;
    return cmd;
}

} // namespace dorvane::cli
