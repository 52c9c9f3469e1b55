#pragma once

// Entry point for fuzzing the request bodies of the handlers (a libFuzzer
// target calls it from LLVMFuzzerTestOneInput). `data` is taken as a request
// body and read as every record a handler reads: a task creation, a plugin
// execution, a template pull, a repository source and a scenario. A record
// read must hold what its handler relies on (the required field set, maps
// that are objects or absent), and the records the server writes back
// (repository source, scenario) must read back from their JSON form to the
// same text. Refusing the body is fine; a crash, an escaping exception or a
// broken rule aborts the process with a message on standard error. Returns 0.

#include <cstddef>
#include <cstdint>

namespace dorvane::api {

int FuzzRequestBodies(const std::uint8_t* data, std::size_t size) noexcept;

} // namespace dorvane::api
