/*
 * Turns repository requests into calls on the repository list, and its results into answers. Every
 * handler first refuses when there is no list; those that take an ID or a body check it before
 * calling the list, so a refused request never reaches it. Errors from the list go back to the
 * client as their message text. Add and update answer with a full record through one shared
 * writer.
 */
#include "api/repository_handlers.hpp"

#include "api/answers.hpp"
#include "api/validators.hpp"
#include "base/json.hpp"
#include "http/response.hpp"
#include "models/repo.hpp"
#include "repo/repository_list.hpp"

#include <optional>
#include <vector>

namespace dorvane::api {

namespace {

// The writer borrows `source`, so it has to run before the caller's record goes out of scope.
Response sourceAnswer(const models::RepoSource& source) {
    return apiSuccess([&source](base::json::Writer& w) { models::WriteJSON(w, source); });
}

} // namespace

Response RepositoryHandlers::handleListRepos(Request&) {
    if (!repositories) {
        return apiError(kNoUpdater);
    }
    auto sources = repositories->List();
    if (!sources) {
        return apiError(sources.error().message());
    }
    return apiSuccess(http::listWriter(*sources));
}

Response RepositoryHandlers::handleAddRepo(Request& r) {
    if (!repositories) {
        return apiError(kNoUpdater);
    }
    models::RepoSource source;
    if (auto bound = decodeRequest(r, source); !bound) {
        return apiError(bound.error().message());
    }
    if (source.ID.empty() || source.BaseURL.empty()) {
        return apiError("id and baseurl are required");
    }
    if (!isSafeID(source.ID)) {
        return apiError("invalid repo ID");
    }
    if (auto storable = repo::CheckSourceText(source); !storable) {
        return apiError(storable.error().message());
    }
    // An empty key list is valid by itself and is refused only with GPGCheck on; the same body
    // with the check off goes through.
    if (auto keys = repo::KeyFilePaths(source.GPGKey); !keys) {
        return apiError(keys.error().message());
    } else if (source.GPGCheck && keys->empty()) {
        return apiError("gpgkey is required when gpgcheck is on");
    }
    if (auto added = repositories->Add(source); !added) {
        return apiError(added.error().message());
    }
    return sourceAnswer(source);
}

Response RepositoryHandlers::handleUpdateRepo(Request& r) {
    if (!repositories) {
        return apiError(kNoUpdater);
    }
    const std::string id = r.Param("id");
    if (!isSafeID(id)) {
        return apiError("invalid repo ID");
    }
    // The parsed body is kept beside the record, because the record alone cannot show whether
    // GPGCheck was sent as false or left out.
    auto body = parseBody(r);
    if (!body) {
        return apiError(base::Errorf("invalid request: %w", body.error()).message());
    }
    models::RepoSource changes;
    if (auto bound = models::ReadJSON(*body, changes); !bound) {
        return apiError(base::Errorf("invalid request: %w", bound.error()).message());
    }
    changes.ID.clear(); // the path names the source; an ID in the body is not used
    if (auto storable = repo::CheckSourceText(changes); !storable) {
        return apiError(storable.error().message());
    }
    // Only the keys themselves are checked. A partial change cannot show whether the check would
    // be left without a key, as the stored source may hold one.
    if (auto keys = repo::KeyFilePaths(changes.GPGKey); !keys) {
        return apiError(keys.error().message());
    }
    // The signature check changes only when the body names it: clients that
    // send just the enabled flag leave it as it is.
    std::optional<bool> gpgCheck;
    // A body with just the enabled flag leaves gpgCheck empty; one with "gpgcheck": false makes it
    // false, which is a change to apply.
    if (base::json::FindFold(*body, "GPGCheck") != nullptr) {
        gpgCheck = changes.GPGCheck;
    }
    auto stored = repositories->Update(id, changes, gpgCheck);
    if (!stored) {
        return apiError(stored.error().message());
    }
    return sourceAnswer(*stored);
}

Response RepositoryHandlers::handleDeleteRepo(Request& r) {
    if (!repositories) {
        return apiError(kNoUpdater);
    }
    const std::string id = r.Param("id");
    if (!isSafeID(id)) {
        return apiError("invalid repo ID");
    }
    if (auto removed = repositories->Remove(id); !removed) {
        return apiError(removed.error().message());
    }
    return apiSuccess();
}

} // namespace dorvane::api
