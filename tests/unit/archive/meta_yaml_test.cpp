/*
 * Feeds gzip-compressed tar archives, built in memory, to FindMetaYAML and checks either the text
 * it returns or the error message it gives. Most tests are tables: a row holds the archive and the
 * expected outcome, and a loop builds a fresh reader for it. Two further properties are checked
 * beside the result: how little of the compressed stream is consumed once the entry is found, and
 * that the limits count the entries passed on the way to it. The messages are compared literally,
 * so a change of wording in the lookup has to be made here too.
 */
#include "archive/meta_yaml.hpp"
#include "archive/tar_builder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace dorvane::archive {
namespace {

using testing::BuildTarGz;
using testing::TarMember;
using Kind = testing::TarMember::Kind;
using testing::Dir;
using testing::File;
using testing::Hardlink;
using testing::Special;
using testing::Symlink;

// Counts what the lookup consumed from the stream.
class CountingReader : public Reader {
public:
    explicit CountingReader(std::string_view bytes) : inner(bytes) {}
    // Passes the inner result on unchanged, errors included. Only a successful read adds to the
    // total, and it adds the bytes delivered, not the size of the buffer.
    base::Result<std::size_t> Read(std::span<char> buffer) override {
        auto n = inner.Read(buffer);
        if (n) {
            total += *n;
        }
        return n;
    }
    // Compressed bytes, because this reader sits below the gzip layer.
    std::size_t total = 0;

private:
    MemoryReader inner;
};

// Runs the lookup with its default limits; tests that need others call FindMetaYAML themselves.
base::Result<std::string> find(const std::string& archive) {
    MemoryReader reader(archive);
    return FindMetaYAML(reader);
}

TEST(FindMetaYAML, TakesTheFirstRegularFileAtAnyDepth) {
    struct Case {
        std::string name;
        std::vector<TarMember> members;
        std::string content;
    };
    // Archive order decides, not depth: in "first_wins" the nested a/meta.yaml beats the root one
    // because it is stored earlier. "skips_non_files" puts five decoys before the real entry;
    // three have the right name but the wrong type, and two would pass a mere suffix or prefix
    // match on the name. An empty file counts as found and gives an empty string, not an error.
    const std::vector<Case> cases = {
        {"root", {File("meta.yaml", "root")}, "root"},
        {"nested", {Dir("plugin/"), File("plugin/meta.yaml", "nested")}, "nested"},
        {"dot_slash", {File("./meta.yaml", "dot")}, "dot"},
        {"first_wins", {File("a/meta.yaml", "first"), File("meta.yaml", "second")}, "first"},
        {"skips_non_files",
         {Dir("meta.yaml/"),
          Symlink("x/meta.yaml", "/etc/passwd"),
          Hardlink("y/meta.yaml", "other"),
          File("notmeta.yaml", "wrong name"),
          File("meta.yaml.bak", "wrong name"),
          File("z/meta.yaml", "real")},
         "real"},
        {"empty_file", {File("meta.yaml", "")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = find(BuildTarGz(c.members));
        // Must come before the dereference below. A failed ASSERT leaves the whole test, so later
        // rows do not run.
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, c.content);
    }
}

TEST(FindMetaYAML, StopsReadingAfterTheEntry) {
    // The fixed seed gives the same noise on each run. Random bytes hardly compress, so the
    // archive stays near 4 MiB; the zeros the string starts with would shrink to a few kilobytes
    // and leave nothing to measure.
    std::mt19937 gen(7);
    std::string noise(4 * 1024 * 1024, '\0');
    for (auto& ch : noise) {
        ch = static_cast<char>(gen());
    }
    const auto archive = BuildTarGz({File("p/meta.yaml", "name: x\n"), File("p/model.bin", noise)});
    CountingReader reader(archive);
    auto result = FindMetaYAML(reader);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "name: x\n");
    // A quarter is roughly 1 MiB: ample room for read-ahead buffers, yet far less than inflating
    // model.bin would consume.
    EXPECT_LT(reader.total, archive.size() / 4);
}

TEST(FindMetaYAML, Failures) {
    // Repeated bytes compress to very little. Cutting 40 bytes from the end takes the 8-byte gzip
    // trailer and some of the deflate data, so the entry header still reads but its content breaks
    // off.
    const std::string good = BuildTarGz({File("meta.yaml", std::string(100000, 'm'))});
    struct Case {
        std::string name;
        std::string bytes;
        std::string error; // exact, or a prefix when it ends in ": "
    };
    // "too_large" is one byte past the maximum. "sparse_too_large" stores only 7 bytes but
    // declares 100 << 20 = 104857600, so the maximum has to apply to the declared length, hole
    // included.
    const std::vector<Case> cases = {
        {"missing", BuildTarGz({File("other.yaml", "x")}), "meta.yaml not found in archive"},
        {"empty_archive", BuildTarGz({}), "meta.yaml not found in archive"},
        {"not_gzip", "name: x\nversion: 1\n", "failed to create gzip reader: gzip: invalid header"},
        {"nothing", "", "failed to create gzip reader: EOF"},
        {"garbage_tar", testing::Gzip(std::string(1024, 'z')), "failed to read tar entry: "},
        {"cut_content", good.substr(0, good.size() - 40), "failed to read meta.yaml: "},
        {"too_large",
         BuildTarGz({File("meta.yaml", std::string(kMaxMetaYAMLSize + 1, ' '))}),
         "failed to read meta.yaml: larger than 1048576 bytes"},
        {"sparse_too_large",
         BuildTarGz({testing::SparseFile("meta.yaml", std::int64_t{100} << 20, "name: x")}),
         "failed to read meta.yaml: larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = find(c.bytes);
        ASSERT_FALSE(result);
        // A trailing ": " marks rows where only the wrapping text is pinned and the underlying
        // cause may vary.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
        } else {
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
}

// The entries skipped on the way to meta.yaml are inflated: the budget stops
// an archive before that costs more than unpacking it may.
TEST(FindMetaYAML, StopsAtTheArchiveLimitsBeforeMetaYAML) {
    // Sized so that each row breaks one limit only: 1001 bytes exceed the entry size but not the
    // total, 1000 + 1000 exceed the total although each entry is just allowed, and the fourth
    // entry exceeds the count with hardly any data.
    const Limits small{.EntrySize = 1000, .TotalSize = 1500, .Entries = 3};
    struct Case {
        std::string name;
        std::vector<TarMember> members;
        std::string error;
    };
    // Each row does contain a meta.yaml, so the failure can only come from a limit met first. In
    // "too_many" the three directories use up the count and meta.yaml itself is the fourth entry.
    const std::vector<Case> cases = {
        {"entry_over",
         {File("p/big", std::string(1001, '0')), File("p/meta.yaml", "m")},
         "entry \"p/big\" is 1001 bytes, more than the 1000 bytes one entry may hold "
         "(server.limits.archive_entry_size)"},
        {"total_over",
         {File("p/a", std::string(1000, '0')),
          File("p/b", std::string(1000, '0')),
          File("p/meta.yaml", "m")},
         "archive unpacks to more than 1500 bytes at entry \"p/b\" "
         "(server.limits.archive_total_size)"},
        {"too_many",
         {Dir("p/"), Dir("p/a/"), Dir("p/b/"), File("p/meta.yaml", "m")},
         "archive holds more than 3 entries (server.limits.archive_entries)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = BuildTarGz(c.members);
        MemoryReader reader(archive);
        auto result = FindMetaYAML(reader, small);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
    }
    // Entries after meta.yaml are never read, so they cannot count.
    const std::string late =
        BuildTarGz({File("p/meta.yaml", "m"), File("p/big", std::string(5000, '0'))});
    // The 5000 bytes of p/big would break both the entry and the total limit if they were looked
    // at.
    MemoryReader reader(late);
    auto found = FindMetaYAML(reader, small);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, "m");
}

} // namespace
} // namespace dorvane::archive
