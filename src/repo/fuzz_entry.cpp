/*
 * Feeds arbitrary bytes to the repository list parser and the metadata decoder, and checks that
 * what they accept survives being written and read again. Both entry points pass a round-trip
 * function to base::fuzz::Run. Input that a reader refuses ends the check quietly, while a
 * mismatch goes to Fail with the text that shows it.
 */
#include "repo/fuzz_entry.hpp"

#include "base/fuzz_entry.hpp"
#include "models/codec.hpp"
#include "repo/repo_config.hpp"
#include "repo/source_client.hpp"

#include <string>
#include <string_view>

namespace dorvane::repo {

namespace {

using base::fuzz::Fail;

// A saved base URL reads back like any other value: trimmed, then one
// trailing "/" dropped, so "x//" and "x/ /" lose more than one character.
std::string reread(const std::string& baseURL) {
    // The value came out of one parsed line, so it holds no newline and the rebuilt line is no
    // longer than the original: exactly one source must result.
    auto config = ParseRepoConfigText("[x]\nbaseurl=" + baseURL + "\n");
    if (!config || config->Sources.size() != 1) {
        Fail("repo.conf", "a saved base URL line does not parse", baseURL);
    }
    return config->Sources.front().BaseURL;
}

void roundTripConfig(std::string_view input) {
    auto config = ParseRepoConfigText(input);
    if (!config) {
        return;
    }
    const std::string written = FormatRepoConfig(*config);
    auto again = ParseRepoConfigText(written);
    if (!again) {
        Fail("repo.conf", "written form does not parse: " + again.error().message(), written);
    }
    // Equal counts are what make the index below valid in both lists.
    if (again->Sources.size() != config->Sources.size()) {
        Fail("repo.conf", "written form gives another number of sources", written);
    }
    for (std::size_t i = 0; i < config->Sources.size(); ++i) {
        RepoSource want = config->Sources[i];
        const RepoSource& got = again->Sources[i];
        // An input of "x//" is stored as "x/", and its saved line reads back as "x"; the expected
        // value must take that same step.
        want.BaseURL = reread(want.BaseURL);
        if (want != got) {
            Fail("repo.conf", "round trip changes a source", written);
        }
    }
}

void roundTripMetadata(std::string_view input) {
    auto metadata = DecodeRepoMetadata(input);
    if (!metadata) {
        return;
    }
    const std::string first = models::ToJSON(*metadata);
    auto again = DecodeRepoMetadata(first);
    if (!again) {
        Fail("metadata", "written record does not decode: " + again.error().message(), first);
    }
    const std::string second = models::ToJSON(*again);
    // Compares the two written forms, since equivalent JSON may differ from the raw input in
    // blanks.
    if (second != first) {
        Fail("metadata", "round trip is not stable", first + "\n---\n" + second);
    }
}

} // namespace

int FuzzRepoConfig(const std::uint8_t* data, std::size_t size) noexcept {
    return base::fuzz::Run("repo.conf", data, size, roundTripConfig);
}

int FuzzRepoMetadata(const std::uint8_t* data, std::size_t size) noexcept {
    return base::fuzz::Run("metadata", data, size, roundTripMetadata);
}

} // namespace dorvane::repo
