#include "base/slices.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace dorvane::base {
namespace {

// Every item is worked on exactly once, by the slice that owns it, and the
// slices are contiguous and in order, whatever the count and slice count.
TEST(ForEachSlice, CoversEveryItemOnceInContiguousSlices) {
    for (std::size_t count : {0U, 1U, 2U, 7U, 8U, 9U, 1000U}) {
        for (std::size_t slices : {1U, 2U, 3U, 8U}) {
            SCOPED_TRACE(testing::Message() << count << " items, " << slices << " slices");
            std::vector<std::atomic<int>> seen(count);
            std::vector<std::pair<std::size_t, std::size_t>> bounds(slices);
            ForEachSlice(count, slices, [&](std::size_t from, std::size_t to, std::size_t k) {
                bounds[k] = {from, to};
                for (std::size_t i = from; i < to; ++i) {
                    ++seen[i];
                }
            });
            for (std::size_t i = 0; i < count; ++i) {
                EXPECT_EQ(seen[i].load(), 1) << "item " << i;
            }
            EXPECT_EQ(bounds.front().first, 0U);
            EXPECT_EQ(bounds.back().second, count);
            for (std::size_t k = 1; k < slices; ++k) {
                EXPECT_EQ(bounds[k].first, bounds[k - 1].second);
            }
        }
    }
}

TEST(SliceCount, OnePerCoreAtMostEightAndNoneTooSmall) {
    EXPECT_EQ(SliceCount(0, 4096), 1U);
    EXPECT_EQ(SliceCount(4095, 4096), 1U);
    EXPECT_LE(SliceCount(1'000'000, 1), 8U);
    EXPECT_GE(SliceCount(1'000'000, 1), 1U);
    EXPECT_LE(SliceCount(3 * 4096, 4096), 3U);
    EXPECT_EQ(SliceCount(10, 0), SliceCount(10, 1));
}

} // namespace
} // namespace dorvane::base
