#pragma once

// Entry points for fuzzing the two readers of outside input in this folder
// (libFuzzer targets call these from LLVMFuzzerTestOneInput):
//   - FuzzRepoConfig: parses `data` as a repository list; a parsed list is
//     written in its saved form and parsed again, and must come back the same
//     (apart from a base URL ending in "/" or blanks, which reads back as a
//     saved line of its own: trimmed, then one "/" dropped per parse);
//   - FuzzRepoMetadata: decodes `data` as a repository's metadata answer; the
//     items are written as a cache record and decoded again, and must come
//     back the same.
// Bad input is simply refused; a crash, an escaping exception or an unstable
// round trip aborts the process with a message on standard error. Both return 0.

#include <cstddef>
#include <cstdint>

namespace dorvane::repo {

int FuzzRepoConfig(const std::uint8_t* data, std::size_t size) noexcept;
int FuzzRepoMetadata(const std::uint8_t* data, std::size_t size) noexcept;

} // namespace dorvane::repo
