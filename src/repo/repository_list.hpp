#pragma once

// The repository list file (repo.conf) as the API edits it. Each operation
// reads the file, changes the list and writes it back while holding one lock,
// so that two requests changing the list at once never lose each other's
// change. The file keeps its written form (see FormatRepoConfig); sources
// keep their order, a new one goes last.

#include "base/error.hpp"
#include "repo/repo_config.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dorvane::repo {

class RepositoryList {
public:
    explicit RepositoryList(std::filesystem::path confPath) : path(std::move(confPath)) {}

    // The sources in file order. A missing or unreadable file fails with
    // "failed to parse repo config: <why>".
    [[nodiscard]] base::Result<std::vector<RepoSource>> List() const;

    // Appends `source`; a missing file counts as an empty list. Fails with
    // "repo with this id already exists" when a source has the ID of `source`.
    // `source` is taken as given (the caller checks the ID's form and that
    // ID and base URL are there), except that text the file cannot hold is
    // refused with CheckSourceText's error and nothing written.
    [[nodiscard]] base::Status Add(const RepoSource& source);

    // Changes the source `id`: its name, base URL and key files when
    // `changes` gives them (not empty), its enabled flag always, and its
    // signature check when `gpgCheck` is given. Returns the source as
    // stored; "repo not found" when the list has no source `id`. `changes`
    // must pass CheckSourceText, as for Add.
    [[nodiscard]] base::Result<RepoSource> Update(const std::string& id,
                                                  const RepoSource& changes,
                                                  std::optional<bool> gpgCheck = std::nullopt);

    // Removes the source `id`; "repo not found" when the list has none.
    [[nodiscard]] base::Status Remove(const std::string& id);

    // Writing failures of Add, Update and Remove read
    // "failed to save repo config: <why>", and leave the file as it was.

private:
    [[nodiscard]] base::Result<RepoConfig> read() const;
    [[nodiscard]] base::Status write(const RepoConfig& list) const;

    std::filesystem::path path;
    mutable std::mutex mu; // held across each read-change-write
};

} // namespace dorvane::repo
