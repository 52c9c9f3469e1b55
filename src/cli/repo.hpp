#pragma once

// `dorvane repo list|add|rm|enable|disable`: the server's repository list.

#include "base/error.hpp"
#include "models/repo.hpp"

#include <iosfwd>
#include <vector>

namespace dorvane::cli {

// The repository list is the server's global configuration: changing it
// from this machine takes administrator rights here first (effective user 0).
[[nodiscard]] base::Status requireRootForRepoMutation();

// The ID, NAME, ENABLED, URL table (with SIGNED before URL when any source
// checks signatures): every column but the last padded to its longest cell
// (in characters) plus two spaces.
void writeRepoTable(std::ostream& out, const std::vector<models::RepoSource>& sources);

} // namespace dorvane::cli
