#pragma once

// Filling configuration values into a plugin's workspace files: every
// "{{ key }}" placeholder (white space inside the braces optional) whose key
// is a source key of the plugin's settings map, or "PersistRootDir", and
// whose key the configuration holds, is replaced by the value's text.
//
// Files are never read whole when large: a file of up to one chunk
// (kSubstitutionChunkSize) is replaced in memory, a larger one (a binary
// artefact, a data file) is streamed chunk by chunk through a scratch file
// beside it, with the same result. Only a placeholder padded with so much
// white space inside its braces that it is not recognised within
// kMaxPlaceholderSize bytes and one chunk is left as written in such a file.

#include "base/error.hpp"
#include "base/value.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvane::plugin {

// The keys whose placeholders are filled, read from `directory`/meta.yaml:
// the non-empty source keys of settings.map, then "PersistRootDir" unless it
// is one of them. Errors: "failed to read meta.yaml: %w" (also for one
// larger than archive::kMaxMetaYAMLSize), "failed to parse meta.yaml: %w".
[[nodiscard]] base::Result<std::vector<std::string>> SubstitutionKeys(const std::string& directory);

inline constexpr std::size_t kSubstitutionChunkSize = 1024 * 1024;
inline constexpr std::size_t kMaxPlaceholderSize = 64 * 1024;

// What one file's substitution held in memory at most: read bytes plus a
// placeholder held back across chunks.
struct SubstitutionStats {
    std::size_t LargestHeld = 0;
};

// Replaces, in `content`, every "{{", optional white space (space, tab, line
// feed, carriage return, form feed), `key` exactly, optional white space,
// "}}" by `replacement` taken literally. Returns whether anything matched.
bool ReplacePlaceholders(std::string& content, std::string_view key, std::string_view replacement);

// Fills the placeholders of `values` (key, text), key after key, in the
// regular file `path` (not followed when a link), reading it `chunkSize`
// bytes at a time. Holds at most `chunkSize` plus kMaxPlaceholderSize bytes
// of it in memory and rewrites it in place only when something matched;
// `stats`, when given, records what was held.
[[nodiscard]] base::Status
SubstituteFile(const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& values,
               std::size_t chunkSize = kSubstitutionChunkSize,
               SubstitutionStats* stats = nullptr);

// Walks `directory`/workspace (entries in ascending byte order, symbolic
// links neither followed nor touched) and fills the placeholders of
// SubstitutionKeys(directory) in every regular file. A missing workspace is
// success. A changed file is rewritten in place and keeps its mode ("failed
// to write modified file %s: %w"); the first error stops the walk.
[[nodiscard]] base::Status SubstituteWorkspace(const std::string& directory,
                                               const base::Value& configuration);

} // namespace dorvane::plugin
