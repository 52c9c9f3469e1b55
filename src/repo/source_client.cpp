/*
 * Fetches a repository's metadata, its detached signature and its items over HTTP, and words each
 * failure so that it names where the request went. Each fetch takes a request from getRequest,
 * sets its own size limit and passes it to base::HttpDo. When the exchange fails, a
 * base::HttpBodyError still carries the partial answer, so a status other than 200 can be reported
 * ahead of the broken body. A body is decoded or returned only once the status is known to be 200.
 * Metadata and signatures are held in memory, while an item's bytes go through a sink into a
 * temporary file.
 */
#include "repo/source_client.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/hash.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace dorvane::repo {

namespace {

// The settings shared by the requests here. maxBodyBytes is left to the caller, because the limit
// differs between metadata, signatures and downloads.
base::HttpRequest getRequest(std::string url, std::chrono::milliseconds timeout) {
    base::HttpRequest request;
    request.url = std::move(url);
    request.timeout = timeout;
    // ErrorExcerpt quotes no more than this, so keeping more of an error body would serve nothing.
    request.maxErrorBodyBytes = kErrorExcerptBytes;
    return request;
}

// The limit error names the setting that raises it.
base::Error withSetting(const base::Error& error, std::string_view setting) {
    // Raising a setting helps only against a body that was too large; naming it for, say, a
    // refused connection would send the operator to the wrong place.
    if (error.Is<base::HttpBodyTooLarge>()) {
        return base::Errorf("%w (%s)", error, setting);
    }
    return error;
}

// A temporary file in `dir` without a name: O_TMPFILE where the file system
// has it, otherwise a named one removed at once.
base::Result<base::UniqueFd> unnamedFile(const std::filesystem::path& dir) {
    // O_TMPFILE opens the directory itself and creates a file with no entry in it. Any failure
    // leads to the named fallback, so a directory that does not exist is reported from there.
    // Access is read and write because the bytes are read back through the same descriptor.
    base::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.get() >= 0) {
        return fd;
    }
    // mkostemp replaces the six X characters in place, so it needs a writable buffer, and `name`
    // then holds the real path for unlink.
    std::string name = (dir / ".download-XXXXXX").string();
    fd = base::UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        // The message rebuilds the template, since a failed mkostemp may leave `name` with
        // undefined contents.
        return base::PathError("create", dir / ".download-XXXXXX", errno);
    }
    // Removing the name while the descriptor is open leaves the data usable until the descriptor
    // is closed.
    if (::unlink(name.c_str()) != 0) {
        return base::PathError("remove", name, errno);
    }
    return fd;
}

// Loops because write may accept fewer bytes than offered: if 60 of 100 are taken, the next call
// offers the remaining 40. A call interrupted by a signal wrote nothing, so the same bytes are
// offered again. On another error, the bytes already written stay in the file.
base::Status writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::Errorf("write to temporary file: %s", base::ErrnoText(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace

std::string ErrorExcerpt(std::string_view body, bool truncated) {
    // A body of exactly kErrorExcerptBytes passes uncut and gains no marker unless the caller says
    // that more existed.
    if (body.size() > kErrorExcerptBytes) {
        body = body.substr(0, kErrorExcerptBytes);
        truncated = true;
    }
    if (truncated && !body.empty()) {
        // Drop a character the cut split rather than quote half of it.
        std::size_t lead = body.size() - 1;
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the byte that starts the last
        // character. A character has at most four bytes, so three steps are enough, and the bound
        // keeps malformed text from being scanned further.
        while (lead > 0 && body.size() - lead < 4 &&
               (static_cast<unsigned char>(body[lead]) & 0xC0) == 0x80) {
            --lead;
        }
        const auto first = static_cast<unsigned char>(body[lead]);
        // The lead byte tells how long its character should be. If 512 bytes end in E2 82, the
        // lead is at 510 and its length is 3; 513 exceeds 512, so the body is cut to 510. With E2
        // 82 AC at the end, the lead is at 509 and 509 + 3 = 512, so nothing is dropped. Bytes
        // that start no multi-byte character count as 1 and are kept.
        const std::size_t length = (first & 0xE0) == 0xC0   ? 2
                                   : (first & 0xF0) == 0xE0 ? 3
                                   : (first & 0xF8) == 0xF0 ? 4
                                                            : 1;
        if (lead + length > body.size()) {
            body = body.substr(0, lead);
        }
    }
    std::string out(body);
    // The marker is added on top of the excerpt, so the result can be longer than
    // kErrorExcerptBytes. An empty body marked truncated gives the marker alone.
    if (truncated) {
        out += kTruncatedMarker;
    }
    return out;
}

base::Result<models::RepoMetadata> DecodeRepoMetadata(std::string_view body) {
    auto value = base::json::Parse(base::json::FirstValue(body));
    if (!value) {
        return value.error();
    }
    models::RepoMetadata metadata;
    // Decided before ReadJSON is called, so a null yields the default-constructed document.
    if (value->is_null()) {
        return metadata;
    }
    if (auto st = models::ReadJSON(*value, metadata); !st) {
        return st.error();
    }
    return metadata;
}

// More lenient than FetchRawRepoMetadata: a 200 answer that broke off is still used if its first
// JSON value is complete, since the decoder ignores what follows that value.
base::Result<std::vector<models::RepoItem>>
OnlineSourceClient::FetchRepoMetadata(const std::string& baseURL,
                                      const std::string& sourceID) const {
    auto request = getRequest(baseURL + "/api/v1/" + sourceID, timeout);
    request.maxBodyBytes = limits.metadataBytes;
    auto response = base::HttpDo(request);
    // Points into `response`, either at its value or at the partial answer inside its error, so
    // `response` has to stay alive and unchanged while `answer` is in use.
    const base::HttpResponse* answer = response ? &*response : nullptr;
    if (!response) {
        const auto* partial = response.error().As<base::HttpBodyError>();
        if (partial == nullptr) {
            return base::Errorf("failed to fetch repo metadata from %s: %w",
                                baseURL,
                                withSetting(response.error(), "server.limits.repo_metadata_size"));
        }
        answer = &partial->partial;
        // A body cut short still decodes when its first value arrived whole.
        if (answer->status == 200 &&
            base::json::FirstContainerLength(answer->body) == std::string_view::npos) {
            return base::Errorf(
                "failed to decode repo metadata from %s: %w", baseURL, response.error());
        }
    }
    // Checked before decoding, because an error answer may itself be valid JSON.
    if (answer->status != 200) {
        return base::Errorf("unexpected status code %d from %s: %s",
                            answer->status,
                            baseURL,
                            ErrorExcerpt(answer->body, answer->bodyTruncated));
    }
    auto metadata = DecodeRepoMetadata(answer->body);
    if (!metadata) {
        return base::Errorf(
            "failed to decode repo metadata from %s: %w", baseURL, metadata.error());
    }
    return std::move(metadata->Items);
}

// A default body rather than a pure virtual, so a client without signed metadata need not override
// it and refuses such a source with an error.
base::Result<std::string> RepoClient::FetchRawRepoMetadata(const std::string& baseURL,
                                                           const std::string& /*sourceID*/) const {
    return base::Errorf("failed to fetch repo metadata from %s: signed metadata not supported",
                        baseURL);
}

base::Result<std::string>
RepoClient::FetchRepoMetadataSignature(const std::string& baseURL,
                                       const std::string& /*sourceID*/) const {
    return base::Errorf("failed to fetch signature from %s: not supported", baseURL);
}

// Returns the body undecoded, because a signature can only be checked against the exact bytes. A
// 200 answer cut short therefore fails here, even if its JSON is complete.
base::Result<std::string>
OnlineSourceClient::FetchRawRepoMetadata(const std::string& baseURL,
                                         const std::string& sourceID) const {
    auto request = getRequest(baseURL + "/api/v1/" + sourceID, timeout);
    request.maxBodyBytes = limits.metadataBytes;
    auto response = base::HttpDo(request);
    if (!response) {
        const auto* partial = response.error().As<base::HttpBodyError>();
        // The status outranks the broken transfer: a 404 whose page broke off is reported as a
        // 404.
        if (partial != nullptr && partial->partial.status != 200) {
            return base::Errorf(
                "unexpected status code %d from %s: %s",
                partial->partial.status,
                baseURL,
                ErrorExcerpt(partial->partial.body, partial->partial.bodyTruncated));
        }
        return base::Errorf("failed to fetch repo metadata from %s: %w",
                            baseURL,
                            withSetting(response.error(), "server.limits.repo_metadata_size"));
    }
    if (response->status != 200) {
        return base::Errorf("unexpected status code %d from %s: %s",
                            response->status,
                            baseURL,
                            ErrorExcerpt(response->body, response->bodyTruncated));
    }
    return std::move(response->body);
}

base::Result<std::string>
OnlineSourceClient::FetchRepoMetadataSignature(const std::string& baseURL,
                                               const std::string& sourceID) const {
    // Kept in a variable because the errors below quote the signature's full address, not just
    // baseURL.
    const std::string url = baseURL + "/api/v1/" + sourceID + ".asc";
    auto request = getRequest(url, timeout);
    // A fixed limit with no setting behind it, which is why the error below does not go through
    // withSetting.
    request.maxBodyBytes = kMaxSignatureBytes;
    auto response = base::HttpDo(request);
    if (!response) {
        const auto* partial = response.error().As<base::HttpBodyError>();
        if (partial != nullptr && partial->partial.status != 200) {
            return base::Errorf(
                "unexpected status code %d for signature %s: %s",
                partial->partial.status,
                url,
                ErrorExcerpt(partial->partial.body, partial->partial.bodyTruncated));
        }
        return base::Errorf("failed to fetch signature %s: %w", url, response.error());
    }
    if (response->status != 200) {
        return base::Errorf("unexpected status code %d for signature %s: %s",
                            response->status,
                            url,
                            ErrorExcerpt(response->body, response->bodyTruncated));
    }
    return std::move(response->body);
}

base::Result<DownloadedItem>
OnlineSourceClient::DownloadItem(const std::string& baseURL,
                                 const std::string& sourceID,
                                 const std::string& itemID,
                                 const std::string& version,
                                 const std::filesystem::path& tempDir) const {
    // Created before the request is sent, so an unusable directory fails without any network
    // traffic.
    auto file = unnamedFile(tempDir);
    if (!file) {
        return base::Errorf("failed to download %s from %s: %w", itemID, baseURL, file.error());
    }
    DownloadedItem item;
    item.file = std::move(*file);
    base::Sha256 hash;
    // A borrowed copy for the sink; item.file keeps ownership. The sink also captures `hash` and
    // `item` by reference, so all three must outlive the HttpDo call.
    const int fd = item.file.get();

    const std::string segment = version.empty() ? "latest" : version;
    auto request = getRequest(
        baseURL + "/api/v1/" + sourceID + "/" + itemID + "/" + segment + "/download", timeout);
    request.maxBodyBytes = limits.downloadBytes;
    // Writes first, then updates the hash and size, so that both cover only pieces written in
    // full.
    request.bodySink = [&](std::string_view piece) -> base::Status {
        DORVANE_TRY(writeAll(fd, piece));
        hash.Update(piece);
        item.size += piece.size();
        return {};
    };
    auto response = base::HttpDo(request);
    if (!response) {
        const auto* partial = response.error().As<base::HttpBodyError>();
        if (partial == nullptr) {
            return base::Errorf("failed to download %s from %s: %w",
                                itemID,
                                baseURL,
                                withSetting(response.error(), "server.limits.repo_download_size"));
        }
        // The answer was a success but its body broke off. The incomplete file goes away with
        // `item` on return.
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
                            ErrorExcerpt(partial->partial.body, partial->partial.bodyTruncated));
    }
    if (response->status != 200) {
        return base::Errorf("unexpected status code %d when downloading %s from %s: %s",
                            response->status,
                            itemID,
                            baseURL,
                            ErrorExcerpt(response->body, response->bodyTruncated));
    }
    // Writing left the offset at the end of the file; without the rewind, a reader of item.file
    // would find no bytes.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return base::Errorf("failed to download %s from %s: seek temporary file: %s",
                            itemID,
                            baseURL,
                            base::ErrnoText(errno));
    }
    item.sha256 = hash.HexDigest();
    return item;
}

} // namespace dorvane::repo
