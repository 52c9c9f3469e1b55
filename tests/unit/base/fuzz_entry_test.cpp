/*
 * Replays a fixed list of difficult inputs through the entry points FuzzJSON and FuzzYAML as
 * ordinary unit tests. Both walk the same list, so the JSON side also sees YAML documents and the
 * reverse. Each call must return 0, whether the input was accepted or refused.
 */
#include "base/fuzz_entry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dorvane::base {
namespace {

// Passes pointer and length, so zero bytes inside the input reach the entry point. Since noexcept
// is part of the pointer type, only functions declared that way fit, and an exception escaping one
// would end the process.
int run(int (*entry)(const std::uint8_t*, std::size_t) noexcept, const std::string& input) {
    return entry(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Joins n copies of unit, or gives an empty string for n = 0; repeat("- ", 5000) is 10000 bytes
// long.
std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += unit;
    }
    return out;
}

// Inputs that have broken parsers before: deep nesting, truncated UTF-8,
// numbers beyond double and int64, aliases, odd scalars. Each entry point
// aborts the process on a crash or an unstable round trip, so passing means
// every input was either refused cleanly or survived write-and-reread.
const std::vector<std::string>& nastyInputs() {
    // Built on the first call and then shared by both tests. The single zero byte is made with a
    // count and a character, because a literal would turn into an empty string.
    static const std::vector<std::string> inputs{
        "",
        " ",
        std::string(1, '\0'),
        std::string(10000, '['),
        std::string(10000, '[') + std::string(10000, ']'),
        std::string(200000, '{'),
        repeat("{\"a\":", 20000),
        repeat("- ", 5000) + "x",
        repeat("[", 400) + repeat("]", 400),
        "\"\xe4\xb8",
        "[\"\xf0\x9f\x98\"]",
        "a: \"\xc3\"",
        "\xef\xbb\xbf{\"a\":1}",
        "1e400",
        "-1e400",
        "123456789012345678901234567890",
        "[1e-400, 5e-324, -0, -0.0, 1.7976931348623157e308]",
        "v: 99999999999999999999999",
        "v: [0x7FFFFFFFFFFFFFFF, 0x8000000000000000, -0x8000000000000000, 0o777, .5e3]",
        "v: [-0.0, .NaN, -.inf, 1_000, 0777, 08, +12]",
        "{\"\\u0000\": \"\\u0000\\u001f\\u2028\", \"<&>\": \"\\ud83d\\ude00\"}",
        "\"\\ud800\"",
        "a: &a [x, *a]",
        "a: &a {b: *a}",
        "a: &a [1, 2]\nb: [*a, *a, {c: *a}]",
        "? [a, b]\n: c",
        "? |\n  long\n  key\n: v",
        "a: 1\na: 2",
        "~: null\n\"\": ''\n",
        "- \"...\"\n- '---'\n- '- x'\n- 'a: b'\n- ' #'\n- \"\\t\\r\\n\"\n- \"\\x7f\\u00a0\"",
        "k: |\n  line one\n  line two\n",
        "k: >\n  folded\n  text\n",
        "!!binary aGVsbG8=",
        "%YAML 1.2\n---\na: 1\n...\n---\nb: 2\n",
        "key: !custom value",
        "[a, b]: c",
        "{a: [b, {c: [d, {e: f}]}]}",
        repeat("a", 2000) + ": v",
        "? " + repeat("k", 300) + "\n: v",
        "\t- x",
    };
    return inputs;
}

TEST(FuzzEntryTest, JSONSurvivesNastyInputs) {
    for (const auto& input : nastyInputs()) {
        // Only the first 80 bytes are printed on failure, as some inputs are 200000 bytes long.
        EXPECT_EQ(run(FuzzJSON, input), 0) << input.substr(0, 80);
    }
}

TEST(FuzzEntryTest, YAMLSurvivesNastyInputs) {
    for (const auto& input : nastyInputs()) {
        EXPECT_EQ(run(FuzzYAML, input), 0) << input.substr(0, 80);
    }
}

TEST(FuzzEntryTest, AcceptsNullPointerForEmptyInput) {
    // Called directly, because run cannot produce this case: data() of an empty std::string is not
    // null.
    EXPECT_EQ(FuzzJSON(nullptr, 0), 0);
    EXPECT_EQ(FuzzYAML(nullptr, 0), 0);
}

} // namespace
} // namespace dorvane::base
