#pragma once

// The requests a template repository answers:
//   metadata  GET <baseURL>/api/v1/<sourceID>                               -> RepoMetadata JSON
//   signature GET <baseURL>/api/v1/<sourceID>.asc                           -> detached signature
//   download  GET <baseURL>/api/v1/<sourceID>/<itemID>/<version>/download   -> the item's bytes
// (the signature only for sources that require one).
// URLs are built by plain concatenation, no segment escaped. Only status 200
// is success. Nothing here logs.
//
// A repository is not trusted with the server's memory or disk: a metadata
// answer is held in memory only up to a limit, a download is streamed to an
// unnamed temporary file up to another limit (its SHA-256 computed on the
// way), and the body of an error answer is quoted only by its first
// kErrorExcerptBytes bytes.

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "models/repo.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::repo {

// How much of an error answer's body an error text quotes; a longer body is
// cut there (at a character boundary) and marked kTruncatedMarker.
inline constexpr std::size_t kErrorExcerptBytes = 512;
inline constexpr std::string_view kTruncatedMarker = "... (truncated)";

// Largest detached signature accepted (an armored one is under a kilobyte
// per signing key).
inline constexpr std::size_t kMaxSignatureBytes = 64 * 1024;

// The bytes of one downloaded item, in a temporary file that has no name:
// it disappears with the descriptor, whatever happens to the process.
struct DownloadedItem {
    base::UniqueFd file; // the bytes from offset 0
    std::uint64_t size = 0;
    std::string sha256; // 64 lowercase hexadecimal digits
};

class RepoClient {
public:
    virtual ~RepoClient() = default;

    // Downloads one item into a temporary file in `tempDir` (which must
    // exist); an empty `version` asks for "latest". On failure no file is
    // left behind.
    [[nodiscard]] virtual base::Result<DownloadedItem>
    DownloadItem(const std::string& baseURL,
                 const std::string& sourceID,
                 const std::string& itemID,
                 const std::string& version,
                 const std::filesystem::path& tempDir) const = 0;
    // The items of a source's metadata, in the repository's order.
    [[nodiscard]] virtual base::Result<std::vector<models::RepoItem>>
    FetchRepoMetadata(const std::string& baseURL, const std::string& sourceID) const = 0;

    // A signed source's metadata as the exact bytes the repository sent (a
    // body cut short fails: a signature covers all of it), and the detached
    // signature published beside it. Clients that cannot fetch them fail.
    [[nodiscard]] virtual base::Result<std::string>
    FetchRawRepoMetadata(const std::string& baseURL, const std::string& sourceID) const;
    [[nodiscard]] virtual base::Result<std::string>
    FetchRepoMetadataSignature(const std::string& baseURL, const std::string& sourceID) const;
};

// Largest answers an OnlineSourceClient accepts; a longer one fails with
// "response body exceeds <n> bytes" and the setting that raises the limit.
struct AnswerLimits {
    std::size_t metadataBytes = std::size_t{16} << 20;  // server.limits.repo_metadata_size
    std::size_t downloadBytes = std::size_t{512} << 20; // server.limits.repo_download_size
};

// RepoClient over HTTP(S) (base::HttpDo): plain GET requests without extra
// headers, redirects followed, proxies from the environment, certificates
// verified, http and https only. `timeout` bounds each whole exchange, body
// included, so a download that takes longer (a repository that trickles its
// bytes, say) fails with the time-out as cause.
class OnlineSourceClient : public RepoClient {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

    using Limits = AnswerLimits;

    explicit OnlineSourceClient(std::chrono::milliseconds requestTimeout = kDefaultTimeout,
                                Limits answerLimits = {})
        : timeout(requestTimeout), limits(answerLimits) {}

    [[nodiscard]] base::Result<DownloadedItem>
    DownloadItem(const std::string& baseURL,
                 const std::string& sourceID,
                 const std::string& itemID,
                 const std::string& version,
                 const std::filesystem::path& tempDir) const override;
    [[nodiscard]] base::Result<std::vector<models::RepoItem>>
    FetchRepoMetadata(const std::string& baseURL, const std::string& sourceID) const override;
    [[nodiscard]] base::Result<std::string>
    FetchRawRepoMetadata(const std::string& baseURL, const std::string& sourceID) const override;
    [[nodiscard]] base::Result<std::string>
    FetchRepoMetadataSignature(const std::string& baseURL,
                               const std::string& sourceID) const override;

private:
    std::chrono::milliseconds timeout;
    Limits limits;
};

// The body of an error answer as error texts quote it: at most
// kErrorExcerptBytes bytes, cut at a character boundary and followed by
// kTruncatedMarker when more of it exists (`truncated`, or `body` longer).
std::string ErrorExcerpt(std::string_view body, bool truncated);

// Decodes the first JSON value of `body` (anything after it is ignored) as a
// RepoMetadata document; a JSON null gives an empty document.
[[nodiscard]] base::Result<models::RepoMetadata> DecodeRepoMetadata(std::string_view body);

} // namespace dorvane::repo
