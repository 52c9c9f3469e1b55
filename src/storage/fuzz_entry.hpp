#pragma once

// Entry point for fuzzing the task log reader (a libFuzzer target calls it
// from LLVMFuzzerTestOneInput). `data` is read as the content of a daily log
// file, once unfiltered and once filtered by level and time. The filtered
// entries must be those of the unfiltered read that pass the filter, in the
// same order, and every entry read must come back the same when it is
// written as the server appends it and read again. The reader accepts any
// bytes; a crash, an escaping exception or a broken rule aborts the process
// with a message on standard error. Returns 0.

#include <cstddef>
#include <cstdint>

namespace dorvane::storage {

int FuzzTaskLog(const std::uint8_t* data, std::size_t size) noexcept;

} // namespace dorvane::storage
