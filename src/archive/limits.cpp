/*
 * Charges each entry to three limits in turn, the running count, its own size and the running
 * total; the counters carry over between calls, so one budget serves one pass over one archive.
 */
#include "archive/limits.hpp"

#include "base/format.hpp"

namespace dorvane::archive {

base::Status EntryBudget::Admit(std::string_view name, std::int64_t size) {
    // The entry is counted before the comparison, so with a limit of 64 the 65th call fails.
    if (++entries > limits.Entries) {
        return base::Errorf("archive holds more than %d entries (server.limits.archive_entries)",
                            limits.Entries);
    }
    if (size > limits.EntrySize) {
        return base::Errorf("entry %q is %d bytes, more than the %d bytes one entry may hold "
                            "(server.limits.archive_entry_size)",
                            name,
                            size,
                            limits.EntrySize);
    }
    // Both are at most the limits here, so the sum cannot overflow.
    total += size;
    if (total > limits.TotalSize) {
        return base::Errorf("archive unpacks to more than %d bytes at entry %q "
                            "(server.limits.archive_total_size)",
                            limits.TotalSize,
                            name);
    }
    return {};
}

} // namespace dorvane::archive
