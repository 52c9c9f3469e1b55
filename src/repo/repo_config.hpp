#pragma once

// The repository list file (repo.conf): an INI-style list of template
// repository sources, one section per source:
//
//     # comment
//     [main]
//     name=Main repository
//     baseurl=https://repo.example.com/
//     enabled=1
//     gpgcheck=1
//     gpgkey=file:///etc/dorvane/server/keys/main.asc
//
// `gpgcheck` (true only for "1", default off) makes updates require a
// detached OpenPGP signature on the source's metadata by one of the keys
// named in `gpgkey` (file:// URLs of armored public keys, separated by
// whitespace).
//
// Lines are trimmed; "#" and ";" start comments; a section's trimmed text is
// the source ID; keys are split at the first "=" and are case-sensitive;
// `enabled` is true only for "1"; one trailing "/" is dropped from `baseurl`;
// unknown keys, lines without "=" and lines before the first section are
// ignored. A line that does not fit in 65536 bytes with its terminator (the
// file may be edited by hand) is skipped: a key line is dropped, the source
// keeping its other keys, and a section line starts a section that is ignored
// whole, so that its keys never change the source before it. The other
// sources read as usual, and can still be changed and removed.

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/value.hpp"
#include "models/repo.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::repo {

// The record lives with the other records, so that the client can name it
// without linking this folder.
using RepoSource = models::RepoSource;

struct RepoConfig {
    std::vector<RepoSource> Sources; // in file order

    // The enabled sources, in file order.
    std::vector<RepoSource> GetEnabledSources() const;
};

// The API form of a source (see models/repo.hpp).
using models::ReadJSON;
using models::WriteJSON;

// Parses the text of a repository list; never fails.
[[nodiscard]] base::Result<RepoConfig> ParseRepoConfigText(std::string_view text);

// The longest values a source may be given. They keep every written line far
// below the file's line limit, and the ID a file name ("<id>.json" in the
// metadata cache) on any file system.
inline constexpr std::size_t kMaxSourceIDBytes = 128;
inline constexpr std::size_t kMaxSourceNameChars = 128;
inline constexpr std::size_t kMaxBaseURLBytes = 2048;
inline constexpr std::size_t kMaxGPGKeyBytes = 8192;

// Refuses a source whose ID, name or base URL could not be written to the
// file and read back as the same single source: a control character (CR and
// LF would end the line and start new sources or settings), bytes that are
// not UTF-8, or a value longer than the limits above. Empty values pass (the
// callers decide which fields are required). Errors read
// "invalid repo <field>: <why>", field being "ID", "name", "baseurl" or
// "gpgkey".
[[nodiscard]] base::Status CheckSourceText(const RepoSource& source);

// The key files a `gpgkey` value names, in order: each whitespace-separated
// word must be "file://" followed by an absolute path ("invalid repo gpgkey:
// ..." otherwise). An empty value names none.
[[nodiscard]] base::Result<std::vector<std::filesystem::path>>
KeyFilePaths(std::string_view gpgkey);

// Reads and parses the file at `path` ("failed to open repo config: ...",
// "failed to read repo config: ...").
[[nodiscard]] base::Result<RepoConfig> ParseRepoConfig(const std::filesystem::path& path);

// The written form of `config`: for each source "[id]", "name=", "baseurl=",
// "enabled=1|0" lines, then "gpgcheck=1|0" when the source checks signatures
// or has a key and "gpgkey=" when it has a key; blocks separated by one empty
// line.
std::string FormatRepoConfig(const RepoConfig& config);

// Replaces `path` with the written form of `config` through "<path>.tmp"
// (mode 0644, flushed to disk, renamed over `path`). The directory must exist.
// On failure the temporary file is removed and `path` is left as it was.
[[nodiscard]] base::Status SaveRepoConfig(const std::filesystem::path& path,
                                          const RepoConfig& config);

// Success when the status of `path` can be read; otherwise the error that
// tells the operator how to install the default file.
[[nodiscard]] base::Status CheckRepoConfExists(const std::filesystem::path& path);

// How the rest of the system reaches the repository list file.
class RepoConfigProvider {
public:
    virtual ~RepoConfigProvider() = default;
    [[nodiscard]] virtual base::Status CheckRepoConfExists(const std::string& path) const = 0;
    virtual std::string GetRepoConfPath() const = 0;
    [[nodiscard]] virtual base::Result<RepoConfig>
    ParseRepoConfig(const std::string& path) const = 0;
    [[nodiscard]] virtual base::Status SaveRepoConfig(const std::string& path,
                                                      const RepoConfig& config) const = 0;
};

// The file functions above on the fixed path `ConfPath`.
class DefaultRepoConfigProvider : public RepoConfigProvider {
public:
    explicit DefaultRepoConfigProvider(std::string confPath) : ConfPath(std::move(confPath)) {}

    [[nodiscard]] base::Status CheckRepoConfExists(const std::string& path) const override;
    std::string GetRepoConfPath() const override { return ConfPath; }
    [[nodiscard]] base::Result<RepoConfig> ParseRepoConfig(const std::string& path) const override;
    [[nodiscard]] base::Status SaveRepoConfig(const std::string& path,
                                              const RepoConfig& config) const override;

    std::string ConfPath;
};

// Where the server keeps its repository list.
inline constexpr std::string_view kDefaultRepoConfPath = "/etc/dorvane/server/repo.conf";

} // namespace dorvane::repo
