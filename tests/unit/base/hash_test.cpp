/*
 * Checks SHA-256 digests, hex encoding, random bytes and UUID text, using published digests to
 * anchor Sha256Hex, which then serves as the reference for incremental and file hashing.
 */
#include "base/hash.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace dorvane::base {
namespace {

TEST(HashTest, Sha256KnownVectors) {
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The digest must depend on the bytes alone, not on how they are split, and an empty update
    // must change nothing.
    Sha256 incremental;
    incremental.Update("a");
    incremental.Update("");
    incremental.Update("bc");
    EXPECT_EQ(incremental.HexDigest(), Sha256Hex("abc"));
}

TEST(HashTest, FileDigestMatchesDataDigest) {
    testing::TempDir dir;
    // Larger than one read chunk, so the file is hashed in pieces.
    std::string data(200'000, 'x');
    // A zero byte in the middle would cut the digest short if the data were ever handled as a C
    // string.
    data[123'456] = '\0';
    dir.Write("plugin.tar.gz", data);
    auto got = Sha256FileHex(dir / "plugin.tar.gz");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, Sha256Hex(data));

    auto missing = Sha256FileHex(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is<NotFound>());
}

// The text has no dashes. Digit 16 starts with the bits 10, which leaves 8, 9, a and b as its
// possible values.
TEST(HashTest, UUIDv4HexShape) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = NewUUIDv4Hex();
        ASSERT_TRUE(id);
        ASSERT_EQ(id->size(), 32U);
        EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
        EXPECT_EQ((*id)[12], '4') << *id;                                         // version nibble
        EXPECT_NE(std::string("89ab").find((*id)[16]), std::string::npos) << *id; // variant 10
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 64U);
}

TEST(HashTest, HexAndRandomBytes) {
    // The length is given because the first byte is zero. Each byte yields two digits, so 0x0f
    // keeps its leading zero.
    EXPECT_EQ(HexEncode(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
    auto bytes = RandomBytes(16);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 16U);
    auto none = RandomBytes(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

} // namespace
} // namespace dorvane::base
