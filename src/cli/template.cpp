/*
 * Implements the template subcommands: each run function asks the API client, turns a failed
 * result into an error with context, and prints the answer. Listing and searching share one path,
 * from newTemplateItem, which shortens a catalogue item into a row, to writeTemplateTable.
 * Shortening works by bytes for IDs and descriptions and by characters for names.
 * NewTemplateCommand ties flags and argument counts to the run functions, which rely on them.
 */
#include "cli/template.hpp"

#include "base/format.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "cli/client.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/table.hpp"

#include <iostream>

namespace dorvane::cli {

namespace {

constexpr std::size_t kShortIDBytes = 12;
constexpr std::size_t kMaxNameRunes = 20;
constexpr std::size_t kMaxDescriptionBytes = 200;
// Leaves room for the three dots: 197 + 3 is the 200 byte maximum.
constexpr std::size_t kCutDescriptionBytes = 197;

// Whether `text` is "YYYY-MM-DD" naming a day that exists.
bool isCalendarDate(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    int parts[3] = {0, 0, 0};
    // Offsets of year, month and day: in "2024-01-31" they begin at 0, 5 and 8. The length check
    // above keeps every index in range.
    const std::size_t starts[3] = {0, 5, 8};
    const std::size_t lengths[3] = {4, 2, 2};
    for (int p = 0; p < 3; ++p) {
        for (std::size_t i = 0; i < lengths[p]; ++i) {
            const char c = text[starts[p] + i];
            if (c < '0' || c > '9') {
                return false;
            }
            parts[p] = parts[p] * 10 + (c - '0');
        }
    }
    const int year = parts[0];
    const int month = parts[1];
    const int day = parts[2];
    if (month < 1 || month > 12 || day < 1) {
        return false;
    }
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2024 and 2000 are leap years, 1900 is not, so 1900-02-29 is refused.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int last = month == 2 && leap ? 29 : kDays[month - 1];
    return day <= last;
}

// The first `limit` bytes of `text`, moved back so that no character is cut
// in half (a split character would print as garbage).
std::string_view cutBytes(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    while (at < text.size()) {
        // Tests where the next character ends before taking it: with a limit of 197, a three-byte
        // character starting at byte 195 would end at 198, so the cut falls at 195.
        const std::size_t next = at + base::DecodeRune(text.substr(at)).size;
        if (next > limit) {
            break;
        }
        at = next;
    }
    return text.substr(0, at);
}

base::Status runList(Invocation& inv) {
    // Checked before the client is made, so a mistyped kind fails without a request. An empty kind
    // means no filter.
    const std::string kind = inv.GetString("kind");
    if (!kind.empty() && kind != "scenario" && kind != "plugin") {
        return base::Errorf("invalid template kind %q, must be 'scenario' or 'plugin'", kind);
    }
    const bool all = inv.GetBool("all");
    auto client = getAPIClient(inv);
    auto items = all ? client->SearchTemplates("") : client->GetInstalledTemplates();
    if (!items) {
        return base::Errorf("failed to get templates: %w", items.error());
    }
    if (items->empty()) {
        std::cout << (all ? "No templates found. Try running 'template update' first."
                          : "No installed templates found.")
                  << "\n"
                  << std::flush;
        return {};
    }
    std::vector<templateItem> rows;
    for (const auto& item : *items) {
        templateItem row = newTemplateItem(item, inv.GetBool("no-trunc"));
        if (kind.empty() || row.Kind == kind) {
            rows.push_back(std::move(row));
        }
    }
    // Reached when the server had templates but none of the requested kind, as an empty answer has
    // returned above.
    if (rows.empty()) {
        std::cout << "No templates found.\n" << std::flush;
        return {};
    }
    writeTemplateTable(std::cout, rows);
    return {};
}

base::Status runSearch(Invocation& inv) {
    auto client = getAPIClient(inv);
    // NewTemplateCommand sets ExactArgs(1) for this command, which is what makes the first
    // argument present here.
    auto items = client->SearchTemplates(inv.Args.at(0));
    if (!items) {
        return base::Errorf("failed to search remote templates: %w", items.error());
    }
    if (items->empty()) {
        std::cout << "No templates found.\n" << std::flush;
        return {};
    }
    std::vector<templateItem> rows;
    for (const auto& item : *items) {
        rows.push_back(newTemplateItem(item, inv.GetBool("no-trunc")));
    }
    writeTemplateTable(std::cout, rows);
    return {};
}

base::Status runPull(Invocation& inv) {
    auto client = getAPIClient(inv);
    auto checksum = client->TemplatePull(inv.Args.at(0), inv.GetBool("force"));
    if (!checksum) {
        return base::Errorf("pull failed: %w", checksum.error());
    }
    PrintSuccess("Pulled %s", *checksum);
    return {};
}

base::Status runUpdate(Invocation& inv) {
    auto client = getAPIClient(inv);
    // Flushed before the request, so the line is on screen while the sync runs.
    std::cout << "正在同步模板资源...\n\n" << std::flush;
    auto result = client->TemplateUpdate();
    if (!result) {
        return base::Errorf("template update failed: %w", result.error());
    }
    // IDs, URLs and errors come from the server: escaping writes out control characters and line
    // breaks, so each entry stays on its own line.
    const auto text = [](std::string_view serverText) {
        return base::EscapeControls(serverText, base::LineBreaks::Escape);
    };
    // Per-source results are preferred; warnings are printed only when no sources were reported. A
    // failed source is listed but the command still succeeds, since only a failed request returns
    // an error.
    if (!result->Sources.empty()) {
        for (const auto& source : result->Sources) {
            if (source.OK) {
                std::cout << base::Sprintf("  [完成] %s (%s)\n", text(source.ID), text(source.URL));
            } else {
                std::cout << base::Sprintf("  [失败] %s (%s): %s\n",
                                           text(source.ID),
                                           text(source.URL),
                                           text(source.Error));
            }
        }
    } else {
        for (const auto& warning : result->Warnings) {
            std::cout << base::Sprintf("  [失败] %s\n", text(warning));
        }
    }
    std::cout << "\nMetadata cache created.\n" << std::flush;
    return {};
}

} // namespace

templateItem newTemplateItem(const models::RepoItem& item, bool noTrunc) {
    templateItem row;
    // A checksum shorter than 12 bytes is kept whole, as substr stops at the end of the string.
    row.ID = noTrunc ? item.Checksum : item.Checksum.substr(0, kShortIDBytes);
    row.Repo = item.Repo;
    row.Name = firstRunes(item.DisplayName, kMaxNameRunes);
    row.PluginVersion = item.PluginVersion;
    row.Updated = formatTemplateUpdatedDate(item.UpdatedAt);
    row.Description = item.Description;
    // Exactly 200 bytes pass unchanged; 201 or more become at most 197 bytes plus the dots, fewer
    // when the cut moves back to a character's start.
    if (row.Description.size() > kMaxDescriptionBytes) {
        row.Description = std::string(cutBytes(item.Description, kCutDescriptionBytes)) + "...";
    }
    row.Kind = item.Kind;
    return row;
}

std::string formatTemplateUpdatedDate(std::string_view text) {
    // Plain dates are returned before the timestamp parser sees them. A day that does not exist,
    // such as 2024-02-30, fails this test and goes on to the parser.
    if (text.empty() || isCalendarDate(text)) {
        return std::string(text);
    }
    if (auto parsed = base::ParseRFC3339(text)) {
        return base::FormatTime(*parsed, "%Y-%m-%d");
    }
    return std::string(text);
}

// Kind is left out of the columns; the row carries it for the filter in runList. The cell order
// must match the header order below.
void writeTemplateTable(std::ostream& out, const std::vector<templateItem>& items) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(items.size());
    for (const auto& item : items) {
        rows.push_back(
            {item.ID, item.Repo, item.Name, item.PluginVersion, item.Updated, item.Description});
    }
    writeDisplayWidthTable(
        out, {"ID", "REPO", "DISPLAYNAME", "PLUGIN_VERSION", "UPDATED", "DESCRIPTION"}, rows, 2);
    out << std::flush;
}

// Each subcommand is set up fully before it is moved into the group, as its local pointer must not
// be used afterwards.
std::unique_ptr<Command> NewTemplateCommand() {
    auto group = MakeCommand("template",
                             "Manage template data for plugins and scenarios",
                             "Query, sync and pull templates.");
    group->Group = "template";

    auto list = MakeCommand("list",
                            "List installed templates (scenarios and plugins)",
                            "List installed templates. Use -a to list all templates from remote "
                            "repositories (search cache).");
    list->Args = ArbitraryArgs();
    list->Flags = {
        BoolFlag("all", "a", "List all templates from local cache index"),
        BoolFlag("no-trunc", "", "Do not truncate ID"),
        StringFlag("kind", "k", "", "Filter by template kind (scenario/plugin)"),
    };
    list->Run = runList;
    group->AddCommand(std::move(list));

    auto update = MakeCommand(
        "update",
        "Sync templates from online sources",
        "Download and update plugins and scenarios from configured online sources (repo.conf).");
    update->Args = ArbitraryArgs();
    update->Run = runUpdate;
    group->AddCommand(std::move(update));

    auto pull = MakeCommand("pull IDENTIFIER", "Pull a template from remote repository", "");
    pull->Args = ExactArgs(1);
    pull->Flags = {BoolFlag("force", "", "Force re-download even if template exists locally")};
    pull->Run = runPull;
    group->AddCommand(std::move(pull));

    auto search = MakeCommand(
        "search KEYWORD", "Search available templates in enabled remote repositories", "");
    search->Args = ExactArgs(1);
    search->Flags = {BoolFlag("no-trunc", "", "Do not truncate ID")};
    search->Run = runSearch;
    group->AddCommand(std::move(search));
    return group;
}

} // namespace dorvane::cli
