#include "api/listing_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace dorvane::api {
namespace {

std::shared_ptr<const std::string> body(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

TEST(ListingCacheTest, AnAnswerIsServedOnlyAtTheVersionItWasBuiltFrom) {
    ListingCache cache(4, 1024);
    cache.Store("all", 7, body("seven"));
    ASSERT_NE(cache.Find("all", 7), nullptr);
    EXPECT_EQ(*cache.Find("all", 7), "seven");
    EXPECT_EQ(cache.Find("other", 7), nullptr);
    // The table moved on: the answer is stale and is dropped.
    EXPECT_EQ(cache.Find("all", 8), nullptr);
    EXPECT_EQ(cache.Entries(), 0U);
    EXPECT_EQ(cache.Bytes(), 0U);

    // An answer built from an older table never replaces a newer one.
    cache.Store("all", 9, body("nine"));
    cache.Store("all", 8, body("eight"));
    EXPECT_EQ(*cache.Find("all", 9), "nine");
    cache.Store("all", 10, body("ten"));
    EXPECT_EQ(*cache.Find("all", 10), "ten");
    EXPECT_EQ(cache.Entries(), 1U);
    EXPECT_EQ(cache.Bytes(), 3U);
}

TEST(ListingCacheTest, KeepsTheMostRecentlyUsedWithinItsLimits) {
    ListingCache cache(2, 10);
    cache.Store("a", 1, body("aaaa"));
    cache.Store("b", 1, body("bbbb"));
    ASSERT_NE(cache.Find("a", 1), nullptr); // "a" is now the most recent
    cache.Store("c", 1, body("cc"));        // three entries: "b" goes
    EXPECT_EQ(cache.Find("b", 1), nullptr);
    EXPECT_NE(cache.Find("a", 1), nullptr);
    EXPECT_NE(cache.Find("c", 1), nullptr);

    // Past the byte budget the least recent go until it fits: "a" (4
    // bytes) makes room for "d" (8) beside "c" (2).
    ASSERT_NE(cache.Find("c", 1), nullptr);
    cache.Store("d", 1, body("dddddddd"));
    EXPECT_EQ(cache.Entries(), 2U);
    EXPECT_EQ(cache.Bytes(), 10U);
    EXPECT_EQ(cache.Find("a", 1), nullptr);
    EXPECT_NE(cache.Find("d", 1), nullptr);

    // An answer larger than the whole budget is not kept, nor does it push
    // out the others.
    cache.Store("e", 1, body("eeeeeeeeeee"));
    EXPECT_EQ(cache.Find("e", 1), nullptr);
    EXPECT_NE(cache.Find("d", 1), nullptr);

    ListingCache none(0, 10);
    none.Store("a", 1, body("a"));
    EXPECT_EQ(none.Find("a", 1), nullptr);
}

TEST(ListingCacheTest, IfNoneMatchNamesTheTag) {
    const std::string tag = VersionETag("5eed", 42);
    EXPECT_EQ(tag, "\"5eed-42\"");
    EXPECT_NE(VersionETag("other", 42), tag);
    EXPECT_NE(VersionETag("5eed", 43), tag);
    struct Case {
        std::string field;
        bool matches;
    };
    const Case cases[] = {
        {"\"5eed-42\"", true},
        {"W/\"5eed-42\"", true},
        {"\"x\", \"5eed-42\"", true},
        {" \"x\" ,\t\"5eed-42\" ", true},
        {"*", true},
        {"", false},
        {"\"5eed-4\"", false},
        {"\"5eed-420\"", false},
        {"5eed-42", false},
        {"\"x\",,", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ETagMatches(c.field, tag), c.matches) << c.field;
    }
}

} // namespace
} // namespace dorvane::api
