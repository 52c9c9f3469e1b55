#include "repo/source_client.hpp"

#include "base/format.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"

namespace dorvane::repo {

namespace {

base::HttpRequest getRequest(std::string url, std::chrono::milliseconds timeout) {
    base::HttpRequest request;
    request.url = std::move(url);
    request.timeout = timeout;
    return request;
}

} // namespace

base::Result<models::RepoMetadata> DecodeRepoMetadata(std::string_view body) {
    auto value = base::json::Parse(base::json::FirstValue(body));
    if (!value) {
        return value.error();
    }
    models::RepoMetadata metadata;
    if (value->is_null()) {
        return metadata;
    }
    if (auto st = models::ReadJSON(*value, metadata); !st) {
        return st.error();
    }
    return metadata;
}

base::Result<std::vector<models::RepoItem>>
OnlineSourceClient::FetchRepoMetadata(const std::string& baseURL,
                                      const std::string& sourceID) const {
    auto response = base::HttpDo(getRequest(baseURL + "/api/v1/" + sourceID, timeout));
    const base::HttpResponse* answer = response ? &*response : nullptr;
    if (!response) {
        const auto* partial = response.error().As<base::HttpBodyError>();
        if (partial == nullptr) {
            return base::Errorf(
                "failed to fetch repo metadata from %s: %w", baseURL, response.error());
        }
        answer = &partial->partial;
        // A body cut short still decodes when its first value arrived whole.
        if (answer->status == 200 &&
            base::json::FirstContainerLength(answer->body) == std::string_view::npos) {
            return base::Errorf(
                "failed to decode repo metadata from %s: %w", baseURL, response.error());
        }
    }
    if (answer->status != 200) {
        return base::Errorf(
            "unexpected status code %d from %s: %s", answer->status, baseURL, answer->body);
    }
    auto metadata = DecodeRepoMetadata(answer->body);
    if (!metadata) {
        return base::Errorf(
            "failed to decode repo metadata from %s: %w", baseURL, metadata.error());
    }
    return std::move(metadata->Items);
}

base::Result<std::string> OnlineSourceClient::DownloadItem(const std::string& baseURL,
                                                           const std::string& sourceID,
                                                           const std::string& itemID,
                                                           const std::string& version) const {
    const std::string segment = version.empty() ? "latest" : version;
    auto response = base::HttpDo(getRequest(
        baseURL + "/api/v1/" + sourceID + "/" + itemID + "/" + segment + "/download", timeout));
    if (!response) {
        const auto* partial = response.error().As<base::HttpBodyError>();
        if (partial == nullptr) {
            return base::Errorf(
                "failed to download %s from %s: %w", itemID, baseURL, response.error());
        }
        if (partial->partial.status == 200) {
            return base::Errorf("failed to read response body for %s from %s: %w",
                                itemID,
                                baseURL,
                                response.error());
        }
        return base::Errorf("unexpected status code %d when downloading %s from %s: %s",
                            partial->partial.status,
                            itemID,
                            baseURL,
                            partial->partial.body);
    }
    if (response->status != 200) {
        return base::Errorf("unexpected status code %d when downloading %s from %s: %s",
                            response->status,
                            itemID,
                            baseURL,
                            response->body);
    }
    return std::move(response->body);
}

} // namespace dorvane::repo
