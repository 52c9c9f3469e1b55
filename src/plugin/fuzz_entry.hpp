#pragma once

// Entry point for fuzzing meta.yaml loading (a libFuzzer target calls it from
// LLVMFuzzerTestOneInput). `data` is loaded as a plugin definition; a loaded
// one must carry everything the catalogue relies on (name, version,
// description, an action, schema version and kind), its catalogue key must
// split back into name and version when the version looks like one, and its
// JSON form (what the plugin endpoints answer) must read back to the same
// text. Refusing the document is fine; a crash, an escaping exception or a
// broken rule aborts the process with a message on standard error. Returns 0.

#include <cstddef>
#include <cstdint>

namespace dorvane::plugin {

int FuzzMetaYAML(const std::uint8_t* data, std::size_t size) noexcept;

// Entry point for fuzzing placeholder substitution. `data` is one byte
// choosing a read size of 1 to 32 bytes, then two keys and their values (one
// a line each), then a file's content. Substituting the file in pieces of
// that size must give what replacing the whole text in memory gives, and
// hold no more than one piece plus kMaxPlaceholderSize bytes at once.
int FuzzSubstitution(const std::uint8_t* data, std::size_t size) noexcept;

} // namespace dorvane::plugin
