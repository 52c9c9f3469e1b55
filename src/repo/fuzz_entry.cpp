#include "repo/fuzz_entry.hpp"

#include "models/codec.hpp"
#include "repo/repo_config.hpp"
#include "repo/source_client.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

namespace dorvane::repo {

namespace {

[[noreturn]] void fail(const char* reader, std::string_view what, std::string_view detail) {
    std::fprintf(stderr,
                 "%s fuzz: %.*s\n%.*s\n",
                 reader,
                 static_cast<int>(what.size()),
                 what.data(),
                 static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return size == 0 ? std::string_view{}
                     : std::string_view(reinterpret_cast<const char*>(data), size);
}

void roundTripConfig(std::string_view input) {
    auto config = ParseRepoConfigText(input);
    if (!config) {
        return;
    }
    const std::string written = FormatRepoConfig(*config);
    auto again = ParseRepoConfigText(written);
    if (!again) {
        fail("repo.conf", "written form does not parse: " + again.error().message(), written);
    }
    if (again->Sources.size() != config->Sources.size()) {
        fail("repo.conf", "written form gives another number of sources", written);
    }
    for (std::size_t i = 0; i < config->Sources.size(); ++i) {
        RepoSource want = config->Sources[i];
        const RepoSource& got = again->Sources[i];
        if (want.BaseURL.ends_with('/')) {
            want.BaseURL.pop_back();
        }
        if (want != got) {
            fail("repo.conf", "round trip changes a source", written);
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
        fail("metadata", "written record does not decode: " + again.error().message(), first);
    }
    const std::string second = models::ToJSON(*again);
    if (second != first) {
        fail("metadata", "round trip is not stable", first + "\n---\n" + second);
    }
}

} // namespace

int FuzzRepoConfig(const std::uint8_t* data, std::size_t size) noexcept {
    try {
        roundTripConfig(asText(data, size));
    } catch (const std::exception& e) {
        fail("repo.conf", "exception escaped", e.what());
    }
    return 0;
}

int FuzzRepoMetadata(const std::uint8_t* data, std::size_t size) noexcept {
    try {
        roundTripMetadata(asText(data, size));
    } catch (const std::exception& e) {
        fail("metadata", "exception escaped", e.what());
    }
    return 0;
}

} // namespace dorvane::repo
