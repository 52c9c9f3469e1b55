/*
 * Splits a range of items into contiguous slices and runs them in parallel, with the calling
 * thread taking slice 0.
 */
#include "base/slices.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace dorvane::base {

std::size_t SliceCount(std::size_t count, std::size_t minSlice) {
    // May be 0 when the core count is unknown; the lower clamp bound then gives one slice.
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(
        std::min(cores, count / std::max<std::size_t>(minSlice, 1)), 1, 8);
}

void ForEachSlice(
    std::size_t count,
    std::size_t slices,
    const std::function<void(std::size_t from, std::size_t to, std::size_t slice)>& work) {
    slices = std::max<std::size_t>(slices, 1);
    // Each jthread joins when this vector is destroyed, also during unwinding, so the captured
    // reference to `work` stays valid.
    std::vector<std::jthread> threads;
    for (std::size_t k = 1; k < slices; ++k) {
        auto run = [&work, count, slices, k] {
            // Neighbours compute their shared bound by the same formula, so no item is lost or
            // done twice: 10 items in 3 slices give [0,3), [3,6), [6,10).
            work(count * k / slices, count * (k + 1) / slices, k);
        };
        try {
            threads.emplace_back(run);
        } catch (const std::system_error&) {
            run(); // no thread to be had: this one does the slice
        }
    }
    work(0, count / slices, 0);
}

} // namespace dorvane::base
