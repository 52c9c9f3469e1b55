/*
 * Implements the repository commands: listing, adding, removing, enabling and disabling the
 * sources kept by the server. NewRepoCommand ties each subcommand to its action and its argument
 * rule. The actions that change something call requireRootForRepoMutation before they create a
 * client, then send one request and report the outcome. Listing skips that check and hands the
 * server's answer to writeRepoTable.
 */
#include "cli/repo.hpp"

#include "api/validators.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "cli/client.hpp"
#include "cli/commands.hpp"
#include "repo/repo_config.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace dorvane::cli {

namespace {

constexpr std::size_t kColumnPadding = 2;

base::Status runList(Invocation& inv) {
    auto client = getAPIClient(inv);
    auto sources = client->ListRepos();
    if (!sources) {
        return base::Errorf("failed to list repos: %w", sources.error());
    }
    if (sources->empty()) {
        std::cout << "No repositories configured.\n" << std::flush;
        return {};
    }
    writeRepoTable(std::cout, *sources);
    return {};
}

base::Status runAdd(Invocation& inv) {
    // Comes first so that a user without the rights is turned away before the arguments are looked
    // at and before a request is made.
    if (auto allowed = requireRootForRepoMutation(); !allowed) {
        return allowed;
    }
    const std::string& id = inv.Args.at(0);
    std::string name = inv.GetString("name");
    // Without --name the ID doubles as the display name, so the name sent is empty only if the ID
    // is.
    if (name.empty()) {
        name = id;
    }
    const std::string url = inv.GetString("url");
    // Catches a value given as an empty string as well as one that was left out.
    if (url.empty()) {
        return base::Error("--url is required");
    }
    // The last value is the enabled flag: a new repository is active from the start.
    models::RepoSource source{id, name, url, true};
    if (const std::string keyFile = inv.GetString("gpg-key"); !keyFile.empty()) {
        // The server reads the key file: it gets an absolute path.
        std::error_code ec;
        // A relative path is resolved against the current directory of this process. The overload
        // with an error code reports a failure through ec, which allows the message below, instead
        // of throwing.
        const auto absolute = std::filesystem::absolute(keyFile, ec);
        if (ec) {
            return base::Errorf("failed to add repo: --gpg-key %s: %s", keyFile, ec.message());
        }
        source.GPGCheck = true;
        source.GPGKey = "file://" + absolute.lexically_normal().string();
    }
    // The server refuses these too; checking here keeps such text off the wire.
    if (!api::isSafeID(id)) {
        return base::Error("failed to add repo: invalid repo ID");
    }
    // Runs once the source is complete, so the key URL built above is part of what it is given.
    if (auto storable = repo::CheckSourceText(source); !storable) {
        return base::Errorf("failed to add repo: %w", storable.error());
    }
    auto client = getAPIClient(inv);
    if (auto added = client->AddRepo(source); !added) {
        return base::Errorf("failed to add repo: %w", added.error());
    }
    std::cout << base::Sprintf("Repository %q added successfully.\n", id) << std::flush;
    return {};
}

base::Status runRemove(Invocation& inv) {
    if (auto allowed = requireRootForRepoMutation(); !allowed) {
        return allowed;
    }
    const std::string& id = inv.Args.at(0);
    auto client = getAPIClient(inv);
    if (auto removed = client->DeleteRepo(id); !removed) {
        return base::Errorf("failed to remove repo: %w", removed.error());
    }
    std::cout << base::Sprintf("Repository %q removed successfully.\n", id) << std::flush;
    return {};
}

// enable and disable: only the flag is sent; the server keeps name and URL
// when they arrive empty.
Action setEnabled(bool enabled) {
    // The flag is captured by value because the returned action is stored in the command and runs
    // long after setEnabled has returned.
    return [enabled](Invocation& inv) -> base::Status {
        if (auto allowed = requireRootForRepoMutation(); !allowed) {
            return allowed;
        }
        const std::string& id = inv.Args.at(0);
        auto client = getAPIClient(inv);
        // The first argument names the repository to change; the ID inside the source stays empty
        // like the name and the URL.
        if (auto updated = client->UpdateRepo(id, models::RepoSource{"", "", "", enabled});
            !updated) {
            return base::Errorf(enabled ? "failed to enable repo: %w"
                                        : "failed to disable repo: %w",
                                updated.error());
        }
        std::cout << base::Sprintf(enabled ? "Repository %q enabled successfully.\n"
                                           : "Repository %q disabled successfully.\n",
                                   id)
                  << std::flush;
        return {};
    };
}

} // namespace

base::Status requireRootForRepoMutation() {
    if (::geteuid() != 0) {
        return base::Error("modifying global repositories requires administrator privileges, "
                           "please run this command with sudo");
    }
    return {};
}

void writeRepoTable(std::ostream& out, const std::vector<models::RepoSource>& sources) {
    // The SIGNED column only when some source checks signatures, so that a
    // list without any keeps the table scripts already read.
    const bool anySigned = std::ranges::any_of(sources, &models::RepoSource::GPGCheck);
    // All rows are collected before anything is written, since a column's width is known only
    // after its last cell. The header is the first row, so its names count towards the widths too.
    std::vector<std::vector<std::string>> lines;
    lines.push_back({"ID", "NAME", "ENABLED"});
    if (anySigned) {
        lines.back().emplace_back("SIGNED");
    }
    lines.back().emplace_back("URL");
    // The server's text, escaped before the columns are measured.
    const auto cell = [](std::string_view text) {
        return base::EscapeControls(text, base::LineBreaks::Escape);
    };
    for (const auto& source : sources) {
        lines.push_back({cell(source.ID), cell(source.Name), source.Enabled ? "true" : "false"});
        // Has to follow the same condition and order as the header above. A row with fewer cells
        // would be read past its end below, and one in another order would put values under the
        // wrong heading.
        if (anySigned) {
            lines.back().emplace_back(source.GPGCheck ? "true" : "false");
        }
        lines.back().push_back(cell(source.BaseURL));
    }
    // One width for each column except the last, starting at 0. The last column gets no padding,
    // so the lines have no trailing spaces.
    std::vector<std::size_t> widths(lines.front().size() - 1);
    for (const auto& line : lines) {
        for (std::size_t i = 0; i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], base::RuneCount(line[i]));
        }
    }
    for (const auto& line : lines) {
        std::string text;
        for (std::size_t i = 0; i < widths.size(); ++i) {
            text += line[i];
            // The subtraction cannot go below zero, because each width is the maximum over these
            // same lines. In a column 8 characters wide, "core" is followed by 8 - 4 + 2 = 6
            // spaces.
            text.append(widths[i] - base::RuneCount(line[i]) + kColumnPadding, ' ');
        }
        text += line.back();
        text += '\n';
        out << text;
    }
    out << std::flush;
}

std::unique_ptr<Command> NewRepoCommand() {
    auto group = MakeCommand("repo", "Manage plugin repositories", "Manage plugin repositories.");
    group->Group = "repository";

    auto list = MakeCommand("list", "List all configured repositories", "");
    // Extra arguments are accepted, and runList does not read them.
    list->Args = ArbitraryArgs();
    list->Run = runList;
    group->AddCommand(std::move(list));

    auto add = MakeCommand("add ID", "Add a new repository", "");
    add->Args = ExactArgs(1);
    Flag url = StringFlag("url", "", "", "Repository base URL");
    // Set before the flag goes into the list below, which holds a copy; a later change to url
    // would not reach the command.
    url.Required = true;
    add->Flags = {StringFlag("name", "", "", "Repository display name"),
                  url,
                  StringFlag("gpg-key",
                             "",
                             "",
                             "Armored OpenPGP public key file; the repository's metadata must then "
                             "be signed by it (gpgcheck=1)")};
    add->Run = runAdd;
    group->AddCommand(std::move(add));

    auto rm = MakeCommand("rm ID", "Remove a repository", "");
    rm->Args = ExactArgs(1);
    rm->Run = runRemove;
    group->AddCommand(std::move(rm));

    auto enable = MakeCommand("enable ID", "Enable a repository", "");
    enable->Args = ExactArgs(1);
    enable->Run = setEnabled(true);
    group->AddCommand(std::move(enable));

    auto disable = MakeCommand("disable ID", "Disable a repository", "");
    disable->Args = ExactArgs(1);
    disable->Run = setEnabled(false);
    group->AddCommand(std::move(disable));
    return group;
}

} // namespace dorvane::cli
