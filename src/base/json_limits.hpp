#pragma once

// Parsing JSON that comes from outside, such as request bodies, with bounds.
// A parsed value costs many times its text (an empty array is two bytes of
// text and some 50 bytes of memory), so the text's size alone does not bound
// what parsing it costs. Defined in json.cpp, next to the parser it bounds.

#include "base/error.hpp"
#include "base/value.hpp"

#include <cstddef>
#include <string_view>

namespace dorvane::base::json {

struct ParseLimits {
    std::size_t MaxDepth = 64;       // arrays and objects open at once
    std::size_t MaxValues = 100'000; // every value, containers included, keys not
};

// Parse (json.hpp) with limits: a document nested too deep fails before
// anything is built, with "JSON nested deeper than 64 levels"; one with too
// many values as soon as the parser reaches the first value over, with "JSON
// holds more than 100000 values".
Result<base::Value> Parse(std::string_view text, const ParseLimits& limits);

} // namespace dorvane::base::json
