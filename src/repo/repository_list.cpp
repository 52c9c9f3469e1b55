/*
 * Edits the repository list on disk, keeping no copy in memory between calls. Public methods take
 * the lock, load the file through read(), and the changing ones save the whole list through
 * write(), so an edit made by hand is picked up by the next call. The lock covers callers sharing
 * this object, not other processes.
 */
#include "repo/repository_list.hpp"

#include "base/files.hpp"
#include "base/format.hpp"

#include <algorithm>

namespace dorvane::repo {

// Like write(), expects the caller to hold mu; locking it again here would deadlock, as std::mutex
// is not recursive.
base::Result<RepoConfig> RepositoryList::read() const {
    auto list = ParseRepoConfig(path);
    if (!list) {
        return base::Errorf("failed to parse repo config: %w", list.error());
    }
    return list;
}

base::Status RepositoryList::write(const RepoConfig& list) const {
    if (auto saved = SaveRepoConfig(path, list); !saved) {
        return base::Errorf("failed to save repo config: %w", saved.error());
    }
    return {};
}

base::Result<std::vector<RepoSource>> RepositoryList::List() const {
    std::lock_guard lock(mu);
    auto list = read();
    if (!list) {
        return list.error();
    }
    return std::move(list->Sources);
}

base::Status RepositoryList::Add(const RepoSource& source) {
    // Runs before the lock and any file access, so refused text costs no read.
    DORVANE_TRY(CheckSourceText(source));
    std::lock_guard lock(mu);
    RepoConfig list;
    // Only a file that is not there starts an empty list; one that cannot be
    // examined is read, so that its error is reported.
    if (auto exists = base::Stat(path); exists || !exists.error().Is<base::NotFound>()) {
        auto parsed = read();
        if (!parsed) {
            return parsed.error();
        }
        list = std::move(*parsed);
    }
    // IDs are compared byte by byte, so "Main" and "main" are two sources.
    for (const auto& existing : list.Sources) {
        if (existing.ID == source.ID) {
            return base::Error("repo with this id already exists");
        }
    }
    list.Sources.push_back(source);
    return write(list);
}

base::Result<RepoSource> RepositoryList::Update(const std::string& id,
                                                const RepoSource& changes,
                                                std::optional<bool> gpgCheck) {
    RepoSource checked = changes;
    checked.ID.clear(); // the body's ID is not used
    DORVANE_TRY(CheckSourceText(checked));
    std::lock_guard lock(mu);
    auto list = read();
    if (!list) {
        return list.error();
    }
    // Takes the first match if a file edited by hand repeats an ID, whereas Remove erases all of
    // them.
    auto target = std::ranges::find(list->Sources, id, &RepoSource::ID);
    if (target == list->Sources.end()) {
        return base::Error("repo not found");
    }
    // An empty text means "leave as it is", so a name, base URL or key cannot be cleared through
    // here. Enabled has no such unset state: a caller that only renames a source must still pass
    // its current flag.
    if (!changes.Name.empty()) {
        target->Name = changes.Name;
    }
    if (!changes.BaseURL.empty()) {
        target->BaseURL = changes.BaseURL;
    }
    target->Enabled = changes.Enabled;
    if (!changes.GPGKey.empty()) {
        target->GPGKey = changes.GPGKey;
    }
    if (gpgCheck) {
        target->GPGCheck = *gpgCheck;
    }
    DORVANE_TRY(write(*list));
    return *target;
}

base::Status RepositoryList::Remove(const std::string& id) {
    std::lock_guard lock(mu);
    auto list = read();
    if (!list) {
        return list.error();
    }
    const auto before = list->Sources.size();
    std::erase_if(list->Sources, [&id](const RepoSource& s) { return s.ID == id; });
    // An unchanged size means nothing matched, and the file is not rewritten.
    if (list->Sources.size() == before) {
        return base::Error("repo not found");
    }
    return write(*list);
}

} // namespace dorvane::repo
