#pragma once

// Reading the plugin definition out of a plugin archive without unpacking it.

#include "archive/limits.hpp"
#include "archive/reader.hpp"
#include "base/error.hpp"

#include <cstddef>
#include <string>

namespace dorvane::archive {

// The largest meta.yaml that FindMetaYAML reads: far beyond any real plugin
// definition, small enough that a crafted archive cannot exhaust memory.
inline constexpr std::size_t kMaxMetaYAMLSize = 1024 * 1024;

// The bytes of the archive's first regular file named "meta.yaml" or ending in
// "/meta.yaml", whatever its depth, without unpacking anything and without
// reading the archive past that entry. Errors: "failed to create gzip reader:
// %w", "failed to read tar entry: %w", "meta.yaml not found in archive",
// "failed to read meta.yaml: %w" (also for one larger than kMaxMetaYAMLSize),
// and the errors of EntryBudget for the entries up to meta.yaml.
[[nodiscard]] base::Result<std::string> FindMetaYAML(Reader& reader, const Limits& limits = {});

} // namespace dorvane::archive
