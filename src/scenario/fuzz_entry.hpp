#pragma once

// Entry point for fuzzing scenario documents (a libFuzzer target calls it
// from LLVMFuzzerTestOneInput). `data` is decoded and validated as a
// scenario; a decoded one is written in its stored YAML form and decoded
// again, and must come back the same (apart from its content ID) with the
// same validation outcome; its JSON form (what the scenario endpoints answer
// and read) must read back to the same text. Refusing the document is fine; a
// crash, an escaping exception or an unstable round trip aborts the process
// with a message on standard error. Returns 0.

#include <cstddef>
#include <cstdint>

namespace dorvane::scenario {

int FuzzScenarioYAML(const std::uint8_t* data, std::size_t size) noexcept;

} // namespace dorvane::scenario
