#pragma once

// The repository endpoints under /api/v1/repos. They serve the repository
// list; path and body checks happen here, before the list is touched: IDs of
// the safe form, and ID, name and base URL free of anything repo.conf cannot
// hold (repo::CheckSourceText: control characters, over-long values).

#include "http/request.hpp"

#include <memory>

namespace dorvane::repo {
class RepositoryList;
}

namespace dorvane::api {

class RepositoryHandlers {
public:
    // `list` is null when the server runs without a template updater:
    // every endpoint then answers kNoUpdater.
    explicit RepositoryHandlers(std::shared_ptr<repo::RepositoryList> list)
        : repositories(std::move(list)) {}

    http::Response handleListRepos(http::Request& r);
    http::Response handleAddRepo(http::Request& r);
    http::Response handleUpdateRepo(http::Request& r);
    http::Response handleDeleteRepo(http::Request& r);

private:
    std::shared_ptr<repo::RepositoryList> repositories;
};

} // namespace dorvane::api
