#pragma once

// Entry points for fuzzing the JSON and YAML readers (libFuzzer targets call
// these from LLVMFuzzerTestOneInput). Each parses `data`; when that succeeds it
// writes the value back out and reads it again, and the second write must give
// the same text and the same value as the first. Bad input is simply refused;
// a crash, a stack overflow, an escaping exception or an unstable round trip
// aborts the process with a message on standard error. Both return 0.

#include <cstddef>
#include <cstdint>

namespace dorvane::base {

int FuzzJSON(const std::uint8_t* data, std::size_t size) noexcept;
int FuzzYAML(const std::uint8_t* data, std::size_t size) noexcept;

} // namespace dorvane::base
