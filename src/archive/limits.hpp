#pragma once

// How much one plugin archive may unpack to. Plugins are Ansible workspaces
// (roles, templates, small files); large artefacts are fetched by the
// playbook, not shipped in the archive. The limits keep a small crafted
// archive (a sparse entry claiming terabytes, gigabytes of zeros compressed
// to a few megabytes, millions of empty entries) from filling the disk or
// burning CPU on every run.

#include "base/error.hpp"

#include <cstdint>
#include <string_view>

namespace dorvane::archive {

struct Limits {
    std::int64_t EntrySize = std::int64_t{512} << 20; // one file, holes of sparse files included
    std::int64_t TotalSize = std::int64_t{1} << 30;   // all files of one archive
    std::int64_t Entries = 20000;                     // entries of any type
};

// Counts the entries of one archive pass against `limits`. Sizes are the
// sizes the entries declare (for a sparse file, its full length), so an
// archive is refused from its headers, before its data is inflated.
class EntryBudget {
public:
    explicit EntryBudget(const Limits& archiveLimits) : limits(archiveLimits) {}

    // Admits the next entry: `size` is 0 for anything but a regular file.
    // Errors name the entry and the setting that refused it.
    [[nodiscard]] base::Status Admit(std::string_view name, std::int64_t size);

private:
    Limits limits;
    std::int64_t entries = 0;
    std::int64_t total = 0;
};

} // namespace dorvane::archive
