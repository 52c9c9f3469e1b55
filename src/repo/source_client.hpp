#pragma once

// The two requests a template repository answers:
//   metadata  GET <baseURL>/api/v1/<sourceID>                               -> RepoMetadata JSON
//   download  GET <baseURL>/api/v1/<sourceID>/<itemID>/<version>/download   -> the item's bytes
// URLs are built by plain concatenation, no segment escaped. Only status 200
// is success. Nothing here logs.

#include "base/error.hpp"
#include "models/repo.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::repo {

class RepoClient {
public:
    virtual ~RepoClient() = default;

    // The bytes of one item; an empty `version` asks for "latest".
    [[nodiscard]] virtual base::Result<std::string>
    DownloadItem(const std::string& baseURL,
                 const std::string& sourceID,
                 const std::string& itemID,
                 const std::string& version) const = 0;
    // The items of a source's metadata, in the repository's order.
    [[nodiscard]] virtual base::Result<std::vector<models::RepoItem>>
    FetchRepoMetadata(const std::string& baseURL, const std::string& sourceID) const = 0;
};

// RepoClient over HTTP(S) (base::HttpDo): plain GET requests without extra
// headers, redirects followed, proxies from the environment, certificates
// verified, http and https only. `timeout` bounds each whole exchange, body
// included, so a download that takes longer fails with the time-out as cause.
class OnlineSourceClient : public RepoClient {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

    explicit OnlineSourceClient(std::chrono::milliseconds requestTimeout = kDefaultTimeout)
        : timeout(requestTimeout) {}

    [[nodiscard]] base::Result<std::string> DownloadItem(const std::string& baseURL,
                                                         const std::string& sourceID,
                                                         const std::string& itemID,
                                                         const std::string& version) const override;
    [[nodiscard]] base::Result<std::vector<models::RepoItem>>
    FetchRepoMetadata(const std::string& baseURL, const std::string& sourceID) const override;

private:
    std::chrono::milliseconds timeout;
};

// Decodes the first JSON value of `body` (anything after it is ignored) as a
// RepoMetadata document; a JSON null gives an empty document.
[[nodiscard]] base::Result<models::RepoMetadata> DecodeRepoMetadata(std::string_view body);

} // namespace dorvane::repo
