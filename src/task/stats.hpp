#pragma once

// Counters of the task table, kept up to date as its records change so that
// reading them (a metrics scrape) costs the same with ten tasks or ten
// thousand and never takes the task manager's lock: atomics only.
//
// The manager reports every record it adds, removes or changes while it holds
// its write lock; the changes report step and task ends, which feed the two
// duration histograms.

#include "models/task.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::task {

// Observations counted into fixed buckets: bucket i holds the observations no
// greater than Bounds()[i]; the count and the sum cover them all.
class Histogram {
public:
    // Seconds, from a tenth of a second to two hours: a playbook step takes
    // seconds to tens of minutes.
    static constexpr std::array<double, 12> kBounds = {
        0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 900, 1800, 7200};

    void Observe(double value);

    struct Snapshot {
        std::array<std::uint64_t, kBounds.size()> Buckets{}; // cumulative, as exposed
        std::uint64_t Count = 0;
        double Sum = 0;
    };
    // The buckets are read one by one, so a snapshot taken while observations
    // arrive may be off by those; the cumulative counts never decrease.
    Snapshot Read() const;

private:
    std::array<std::atomic<std::uint64_t>, kBounds.size()> buckets{};
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> sumMicros{0};
};

class TaskStats {
public:
    // The statuses counted; a record in any other status is not counted.
    static constexpr std::array<std::string_view, 6> kStatuses = {
        "pending", "queued", "running", "completed", "failed", "cancelled"};

    // What Changed compares: the statuses of a record and of its steps.
    struct Before {
        std::string Status;
        std::vector<std::string> Steps;
    };
    static Before Take(const models::Task& task);

    void Added(std::string_view status);
    void Removed(std::string_view status);
    // A record went from `before` to `after`: moves it between the status
    // counts, and observes the duration of every step that ended and, when
    // the task itself ended, of the task (first step start to last step end).
    void Changed(const Before& before, const models::Task& after);

    // Tasks in `status` now; 0 for a status not counted.
    std::int64_t Count(std::string_view status) const;

    const Histogram& TaskDurations() const { return taskDurations; }
    const Histogram& StepDurations() const { return stepDurations; }

private:
    std::array<std::atomic<std::int64_t>, kStatuses.size()> counts{};
    Histogram taskDurations;
    Histogram stepDurations;
};

} // namespace dorvane::task
