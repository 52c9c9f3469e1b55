#pragma once

// Filling configuration values into a plugin's workspace files: every
// "{{ key }}" placeholder (white space inside the braces optional) whose key
// is a source key of the plugin's settings map, or "PersistRootDir", and
// whose key the configuration holds, is replaced by the value's text.

#include "base/error.hpp"
#include "base/value.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dorvane::plugin {

// The keys whose placeholders are filled, read from `directory`/meta.yaml:
// the non-empty source keys of settings.map, then "PersistRootDir" unless it
// is one of them. Errors: "failed to read meta.yaml: %w", "failed to parse
// meta.yaml: %w".
[[nodiscard]] base::Result<std::vector<std::string>> SubstitutionKeys(const std::string& directory);

// Replaces, in `content`, every "{{", optional white space (space, tab, line
// feed, carriage return, form feed), `key` exactly, optional white space,
// "}}" by `replacement` taken literally. Returns whether anything matched.
bool ReplacePlaceholders(std::string& content, std::string_view key, std::string_view replacement);

// Walks `directory`/workspace (entries in ascending byte order, symbolic
// links neither followed nor touched) and fills the placeholders of
// SubstitutionKeys(directory) in every regular file. A missing workspace is
// success. A changed file is rewritten in place and keeps its mode ("failed
// to write modified file %s: %w"); the first error stops the walk.
[[nodiscard]] base::Status SubstituteWorkspace(const std::string& directory,
                                               const base::Value& configuration);

} // namespace dorvane::plugin
