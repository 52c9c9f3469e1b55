#pragma once

// Entry point for fuzzing the archive readers (a libFuzzer target calls it
// from LLVMFuzzerTestOneInput). `data` (gzip data, or tar data that is
// compressed first) is read as a plugin archive three ways: the meta.yaml
// lookup, a plain extraction into <tmp>/root/dest and a first-directory-
// stripping one into <tmp>/root/strip, in a fresh temporary folder <tmp>
// removed afterwards, all under small archive limits. Refusing the archive
// is fine; anything landing outside the two destinations, anything written
// that is not a regular file or a directory, a file keeping a set-id or
// sticky bit, files longer or more numerous than the limits allow, an archive
// that extracts but fails the install-time check, a leftover unpacking
// folder, a crash or an escaping exception aborts the process with a message
// on standard error. Returns 0.

#include <cstddef>
#include <cstdint>

namespace dorvane::archive {

int FuzzExtract(const std::uint8_t* data, std::size_t size) noexcept;

} // namespace dorvane::archive
