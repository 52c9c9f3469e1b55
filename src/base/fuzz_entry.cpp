/*
 * Puts the JSON and YAML readers through parse, write, parse again, write again. Input refused by
 * the first parse ends the check quietly; after that any failure goes to Fail, which aborts, so
 * the checks return nothing. The entry points hand their check to fuzz::Run, which makes the text
 * view and turns escaping exceptions into the same abort.
 */
#include "base/fuzz_entry.hpp"

#include "base/json.hpp"
#include "base/yaml.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

namespace dorvane::base {

namespace fuzz {

void Fail(std::string_view reader, std::string_view what, std::string_view detail) {
    // The views need not end in a null byte, so each is printed with an explicit length, which
    // printf takes as an int.
    std::fprintf(stderr,
                 "%.*s fuzz: %.*s\n%.*s\n",
                 static_cast<int>(reader.size()),
                 reader.data(),
                 static_cast<int>(what.size()),
                 what.data(),
                 static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

std::string_view Text(const std::uint8_t* data, std::size_t size) {
    return size == 0 ? std::string_view{}
                     : std::string_view(reinterpret_cast<const char*>(data), size);
}

} // namespace fuzz

namespace {

using fuzz::Fail;

// NaN never equals itself, so values are compared through their JSON text.
bool sameValue(const Value& a, const Value& b) {
    return json::Encode(a) == json::Encode(b);
}

void roundTripJSON(std::string_view input) {
    auto value = json::Parse(input);
    if (!value) {
        return;
    }
    // The first write uses Writer because ok() can report a value that cannot be written; the
    // second uses Encode, so both must give the same text.
    json::Writer writer;
    writer.Value(*value);
    if (!writer.ok()) {
        Fail("json", "a parsed value has no JSON form", input);
    }
    const std::string first = writer.take();
    auto again = json::Parse(first);
    if (!again) {
        Fail("json", "written text does not parse: " + again.error().message(), first);
    }
    const std::string second = json::Encode(*again);
    // Both comparisons are needed. If the first write turned 0.12 into 0.1, the second text would
    // still equal the first, and only the value comparison would notice.
    if (second != first || *again != *value) {
        Fail("json", "round trip is not stable", first + "\n---\n" + second);
    }
}

void roundTripYAML(std::string_view input) {
    auto value = yaml::Parse(input);
    if (!value) {
        return;
    }
    auto first = yaml::Emit(*value);
    if (!first) {
        Fail("yaml", "emitting a parsed value failed: " + first.error().message(), input);
    }
    auto again = yaml::Parse(*first);
    if (!again) {
        Fail("yaml", "emitted text does not parse: " + again.error().message(), *first);
    }
    auto second = yaml::Emit(*again);
    // The failed emit must be tested first, since the next operand dereferences the result.
    if (!second || *second != *first || !sameValue(*again, *value)) {
        Fail("yaml",
             "round trip is not stable",
             *first + "\n---\n" + (second ? *second : second.error().message()));
    }
}

} // namespace

int FuzzJSON(const std::uint8_t* data, std::size_t size) noexcept {
    return fuzz::Run("json", data, size, roundTripJSON);
}

int FuzzYAML(const std::uint8_t* data, std::size_t size) noexcept {
    return fuzz::Run("yaml", data, size, roundTripYAML);
}

} // namespace dorvane::base
