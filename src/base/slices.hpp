#pragma once

// Work over many items split into contiguous slices, one thread per slice:
// how large trees of records are read and stat'ed at start-up.

#include <cstddef>
#include <functional>

namespace dorvane::base {

// How many slices `count` items make: one per core, at most 8, and fewer
// when a slice would hold less than `minSlice` items; at least 1.
std::size_t SliceCount(std::size_t count, std::size_t minSlice);

// Calls work(from, to, slice) for each of `slices` contiguous slices of
// [0, count), in slice order of their items: slice 0 on the calling thread,
// each other slice on a thread of its own (on the calling thread when no
// thread can be had). Returns when every slice is done.
void ForEachSlice(
    std::size_t count,
    std::size_t slices,
    const std::function<void(std::size_t from, std::size_t to, std::size_t slice)>& work);

} // namespace dorvane::base
