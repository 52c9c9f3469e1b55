#pragma once

// Entry points for fuzzing the JSON and YAML readers (libFuzzer targets call
// these from LLVMFuzzerTestOneInput). Each parses `data`; when that succeeds it
// writes the value back out and reads it again, and the second write must give
// the same text and the same value as the first. Bad input is simply refused;
// a crash, a stack overflow, an escaping exception or an unstable round trip
// aborts the process with a message on standard error. Both return 0.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

namespace dorvane::base {

int FuzzJSON(const std::uint8_t* data, std::size_t size) noexcept;
int FuzzYAML(const std::uint8_t* data, std::size_t size) noexcept;

// Shared by the entry points of the other folders.
namespace fuzz {

// Prints "<reader> fuzz: <what>" and `detail` on standard error and aborts,
// so that libFuzzer keeps the input that got here.
[[noreturn]] void Fail(std::string_view reader, std::string_view what, std::string_view detail);

// The input as text; libFuzzer passes a null pointer for the empty input.
std::string_view Text(const std::uint8_t* data, std::size_t size);

// Runs `check(text)`; an exception escaping it is a failure like any other.
template <class Check>
int Run(std::string_view reader,
        const std::uint8_t* data,
        std::size_t size,
        Check&& check) noexcept {
    try {
        check(Text(data, size));
    } catch (const std::exception& e) {
        Fail(reader, "exception escaped", e.what());
    } catch (...) {
        Fail(reader, "exception escaped", "not a std::exception");
    }
    return 0;
}

} // namespace fuzz

} // namespace dorvane::base
