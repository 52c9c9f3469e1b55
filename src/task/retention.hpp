#pragma once

// How long finished tasks are kept. Only terminal tasks (completed, failed,
// cancelled) are ever pruned; pending, queued and running ones stay whatever
// their number or age.

#include <chrono>
#include <cstdint>

namespace dorvane::task {

struct Retention {
    std::int64_t MaxTasks = 0;          // terminal tasks kept, the newest; 0: no limit
    std::chrono::nanoseconds MaxAge{0}; // terminal tasks older than this go; 0: no limit

    bool Enabled() const { return MaxTasks > 0 || MaxAge.count() > 0; }
};

} // namespace dorvane::task
