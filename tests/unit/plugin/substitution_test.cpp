#include "base/files.hpp"
#include "plugin/substitution.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace dorvane::plugin {
namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// What replacing the whole text in memory, key after key, gives.
std::string inMemory(std::string text, const Values& values) {
    for (const auto& [key, value] : values) {
        ReplacePlaceholders(text, key, value);
    }
    return text;
}

// Files read in pieces of every small size give what the whole text gives:
// placeholders split anywhere between pieces, braces that only look like
// one, and a value holding the next key's placeholder.
TEST(SubstituteFile, PiecesAgreeWithTheWholeText) {
    const Values values{{"who", "{{ to }}"}, {"to", "world"}, {"a}}b", "V"}};
    const std::vector<std::string> contents{
        "",
        "no placeholders at all",
        "hello {{ who }}!",
        "{{who}}{{\twho\n}}{{{who}}}{{ who }",
        "{{  \n\t  who   \r\f }} tail {",
        "{{a}}b}} {{ a}}b }} {{a}}",
        "{{ to }} {{ wh{{ who }} {{{{to}}}}",
        std::string(37, '{') + "who}}" + std::string(11, '}'),
    };
    for (const auto& content : contents) {
        const std::string want = inMemory(content, values);
        for (std::size_t chunk : {1u, 2u, 3u, 5u, 8u, 64u}) {
            SCOPED_TRACE(content + " / " + std::to_string(chunk));
            testing::TempDir dir;
            auto path = dir.Write("f.txt", content);
            SubstitutionStats stats;
            ASSERT_TRUE(SubstituteFile(path.string(), values, chunk, &stats));
            EXPECT_EQ(dir.Read("f.txt"), want);
            EXPECT_LE(stats.LargestHeld, chunk + kMaxPlaceholderSize);
        }
    }
}

// A large file is never held whole: a run of blanks inside braces that
// cannot be told a placeholder within kMaxPlaceholderSize and a chunk is
// left as written, placeholders after it are filled, and a file without
// placeholders is not rewritten at all.
TEST(SubstituteFile, LargeFilesAreStreamedWithinBoundedMemory) {
    testing::TempDir dir;
    const std::size_t chunk = 64 * 1024;
    const std::string blanks(kMaxPlaceholderSize + 2 * chunk, ' ');
    const std::string head = std::string(3 * chunk + 7, 'x') + "{{" + blanks + "k}}";
    auto path = dir.Write("big.txt", head + " {{ k }}\n");
    SubstitutionStats stats;
    ASSERT_TRUE(SubstituteFile(path.string(), {{"k", "v"}}, chunk, &stats));
    EXPECT_EQ(dir.Read("big.txt"), head + " v\n");
    EXPECT_LE(stats.LargestHeld, chunk + kMaxPlaceholderSize);

    std::string binary;
    for (int i = 0; i < 200000; ++i) {
        binary.push_back(static_cast<char>(i * 7919 % 251));
    }
    binary += "{{ k }"; // ends inside something that looks like a placeholder
    auto blob = dir.Write("blob.bin", binary);
    const struct timespec past[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, blob.c_str(), past, 0), 0);
    SubstitutionStats blobStats;
    ASSERT_TRUE(SubstituteFile(blob.string(), {{"k", "v"}}, chunk, &blobStats));
    EXPECT_EQ(dir.Read("blob.bin"), binary);
    struct stat after {};
    ASSERT_EQ(::stat(blob.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 1000) << "rewritten";
    EXPECT_LE(blobStats.LargestHeld, chunk + kMaxPlaceholderSize);
    // No scratch file is left beside them.
    auto entries = base::ListDir(dir.path());
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 2u);
}

TEST(SubstitutionKeys, RefusesAnOversizedMetaYAML) {
    testing::TempDir dir;
    dir.Write("p/meta.yaml", "settings:\n  map: {a: b}\n" + std::string(2 << 20, '#'));
    auto keys = SubstitutionKeys((dir / "p").string());
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message(), "failed to read meta.yaml: larger than 1048576 bytes");
}

} // namespace
} // namespace dorvane::plugin
