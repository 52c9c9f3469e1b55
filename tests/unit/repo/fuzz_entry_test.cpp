/*
 * Runs the two fuzz entry points, one for repo configs and one for repo metadata, inside an
 * ordinary unit test. Handwritten seeds are expanded by mutations() into a repeatable list, and
 * run() hands each string to an entry point that must return 0. Because an entry point reports
 * trouble by aborting, a failure ends the whole test process and not just one test.
 */
#include "repo/fuzz_entry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace dorvane::repo {
namespace {

// The length is passed separately, so NUL bytes inside an input reach the reader. The pointer type
// includes noexcept: an exception that escapes an entry point ends the process.
int run(int (*entry)(const std::uint8_t*, std::size_t) noexcept, const std::string& input) {
    return entry(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Seeds with the shapes each reader must handle, plus cheap byte-level
// mutations of them. Each entry point aborts on a crash or an unstable round
// trip, so passing means every input was refused cleanly or survived
// write-and-reread.
std::vector<std::string> mutations(const std::vector<std::string>& seeds) {
    // The seeds themselves come first, so each is also tried unchanged.
    std::vector<std::string> out = seeds;
    // The fixed seed, with plain remainders in place of library distributions, gives the same
    // inputs on each run, so a failing input comes up again.
    std::mt19937 rng(20240601);
    // Characters are drawn byte by byte, so the multi-byte spaces at the end mostly enter as
    // broken UTF-8 pieces.
    const std::string alphabet = "[]=#;/ \t\r\n\"{}:,\\1a\xC2\xA0\xE2\x80\x83";
    for (int round = 0; round < 3000; ++round) {
        // Starts again from a seed in each round, so a variant is at most four edits away from a
        // known shape.
        std::string s = seeds[rng() % seeds.size()];
        for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
            // The position may equal the size, which lets an insertion append; erasing and
            // overwriting have no byte there and skip that edit.
            const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
            switch (rng() % 3) {
            case 0:
                s.insert(at, 1, alphabet[rng() % alphabet.size()]);
                break;
            case 1:
                if (at < s.size()) {
                    // Near the end fewer than the drawn one to three bytes may be left, and erase
                    // then stops at the end of the string.
                    s.erase(at, 1 + rng() % 3);
                }
                break;
            default:
                if (at < s.size()) {
                    s[at] = static_cast<char>(rng() % 256);
                }
                break;
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

TEST(FuzzEntryTest, RepoConfigSurvivesMutatedInputs) {
    // The name of 65530 characters makes a line of 65536 bytes with "name=" and its newline, while
    // 70000 goes well past that. The last seed needs its explicit length of 14, or the string
    // would end at its first NUL.
    const std::vector<std::string> seeds{
        "",
        "[main]\nname=Main\nbaseurl=http://h/\nenabled=1\n",
        "# c\n; c\n\n[ a ]\r\n name = x = y \r\nbaseurl=//\nenabled= 1\n[a]\n",
        "name=orphan\n[]\n[[x]]\nbaseurl=http://h///\n",
        "[\xC2\xA0sp\xC2\xA0]\nname=\xE2\x80\x83v\xE2\x80\x83\n",
        "[a]\nname=" + std::string(65530, 'n') + "\n",
        "[a]\nname=" + std::string(70000, 'n'),
        "[x\rb]\nname=a\rb\n",
        std::string("[n\0ul]\nname=\0\n", 14),
    };
    for (const auto& input : mutations(seeds)) {
        ASSERT_EQ(run(FuzzRepoConfig, input), 0);
    }
}

TEST(FuzzEntryTest, RepoMetadataSurvivesMutatedInputs) {
    // Besides a complete record, these hold key names in other letter cases, a number too large
    // for a double, text after the document, wrongly typed items, 5000 nested arrays to strain
    // recursion, and a document cut off in mid-object.
    const std::vector<std::string> seeds{
        "",
        "null",
        R"({"schemaVersion":"1.0","repoName":"r","lastUpdated":"","totalCount":1,"items":[)"
        R"({"id":"i","name":"n","displayName":"D","kind":"plugin","pluginversion":"1.0",)"
        R"("checksum":"c","description":"d","author":"a","createdAt":"t","updatedAt":"u",)"
        R"("repo":"x"}]})",
        R"({"ITEMS":[{"NAME":"a","PluginVersion":""}],"totalCount":1e400})",
        R"({"items":[{"name":"\u0000<&>\ud83d\ude00"}]} trailing)",
        R"({"items":[{"name":"a"},3,null]})",
        R"({"items":"x","totalCount":-1.5})",
        std::string(5000, '[') + std::string(5000, ']'),
        R"({"items":[{"name":"a")",
    };
    for (const auto& input : mutations(seeds)) {
        ASSERT_EQ(run(FuzzRepoMetadata, input), 0);
    }
}

} // namespace
} // namespace dorvane::repo
