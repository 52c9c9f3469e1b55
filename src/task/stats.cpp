/*
 * Counts tasks by status and sorts step and task durations into histograms. Take copies the
 * statuses of a record before it is altered, and Changed compares that copy with the record
 * afterwards, so Take has to run first. Every update is a relaxed atomic: no increment is lost,
 * but a reader may see related counters at slightly different moments.
 */
#include "task/stats.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace dorvane::task {
namespace {

// An unknown status gives kStatuses.size(), one past the last slot, which callers must test for
// before indexing.
std::size_t statusIndex(std::string_view status) {
    return static_cast<std::size_t>(std::ranges::find(TaskStats::kStatuses, status) -
                                    TaskStats::kStatuses.begin());
}

double seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace

void Histogram::Observe(double value) {
    // A negative duration, as from a clock set back, or a non-finite one still counts as an
    // observation, of zero seconds.
    if (!std::isfinite(value) || value < 0) {
        value = 0;
    }
    // Finds the first bound not below the value: 0.5 falls in bucket 1 and 45 in bucket 7 (up to
    // 60). Above 7200 no bucket matches, and only the count and sum grow.
    const auto at = std::ranges::lower_bound(kBounds, value) - kBounds.begin();
    if (static_cast<std::size_t>(at) < buckets.size()) {
        buckets[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
    }
    // Whole microseconds let the sum be an integer atomic: 0.25 s adds 250000.
    sumMicros.fetch_add(static_cast<std::uint64_t>(std::llround(value * 1e6)),
                        std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
    Snapshot out;
    // The count first: a bucket read later may include an observation the
    // count missed, never the other way round, so +Inf is at least the last
    // finite bucket once the caller takes the larger of the two.
    out.Count = count.load(std::memory_order_relaxed);
    // Buckets are stored separately and summed here: 2, 1, 0 is reported as 2, 3, 3.
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        running += buckets[i].load(std::memory_order_relaxed);
        out.Buckets[i] = running;
    }
    out.Count = std::max(out.Count, running);
    out.Sum = static_cast<double>(sumMicros.load(std::memory_order_relaxed)) / 1e6;
    return out;
}

TaskStats::Before TaskStats::Take(const models::Task& task) {
    Before before{task.Status, {}};
    before.Steps.reserve(task.PluginExecutions.size());
    for (const auto& step : task.PluginExecutions) {
        before.Steps.push_back(step.Status);
    }
    return before;
}

void TaskStats::Added(std::string_view status) {
    if (const auto i = statusIndex(status); i < counts.size()) {
        counts[i].fetch_add(1, std::memory_order_relaxed);
    }
}

void TaskStats::Removed(std::string_view status) {
    if (const auto i = statusIndex(status); i < counts.size()) {
        counts[i].fetch_sub(1, std::memory_order_relaxed);
    }
}

void TaskStats::Changed(const Before& before, const models::Task& after) {
    base::Time first, last;
    bool started = false;
    for (std::size_t i = 0; i < after.PluginExecutions.size(); ++i) {
        const auto& step = after.PluginExecutions[i];
        if (!step.StartTime.IsZero() && (!started || step.StartTime < first)) {
            first = step.StartTime;
            started = true;
        }
        if (step.EndTime && (last.IsZero() || last < *step.EndTime)) {
            last = *step.EndTime;
        }
        // A step added since the copy has no earlier status and counts as not over. A step already
        // over is skipped, so its duration is observed once.
        const bool wasOver = i < before.Steps.size() && models::IsTerminalStatus(before.Steps[i]);
        if (!wasOver && models::IsTerminalStatus(step.Status) && !step.StartTime.IsZero() &&
            step.EndTime) {
            stepDurations.Observe(seconds(step.EndTime->Sub(step.StartTime)));
        }
    }
    if (before.Status == after.Status) {
        return;
    }
    Removed(before.Status);
    Added(after.Status);
    if (!models::IsTerminalStatus(before.Status) && models::IsTerminalStatus(after.Status) &&
        started && !last.IsZero()) {
        // Gaps between steps are included: steps running from 0 to 30 s and from 40 to 70 s give
        // 30 and 30 for the steps, 70 for the task.
        taskDurations.Observe(seconds(last.Sub(first)));
    }
}

std::int64_t TaskStats::Count(std::string_view status) const {
    const auto i = statusIndex(status);
    return i < counts.size() ? counts[i].load(std::memory_order_relaxed) : 0;
}

} // namespace dorvane::task
