#pragma once

// The any-value model: nlohmann::json with the system's conventions. A number
// read from JSON is a double ("float64"); a whole number read from YAML is an
// int64 ("int"). Object keys are kept in ascending byte order.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace dorvane::base {

using Value = nlohmann::json;

// The type name of a value: "string", "float64", "int", "bool",
// "[]interface {}", "map[string]interface {}", "<nil>".
std::string TypeName(const Value& value);

// The plain text of a value: text as is, numbers in decimal (floats as
// FormatFloat), true/false, null as "<nil>", lists "[a b]", maps "map[k:v]".
std::string ValueText(const Value& value);

// The first number in `value` (depth first, in iteration order) that is a NaN
// or an infinity and so has no JSON form; null when there is none.
const Value* FirstNonFinite(const Value& value);

// Case-insensitive (ASCII) comparison, as JSON keys are matched to fields.
bool EqualFold(std::string_view a, std::string_view b);

} // namespace dorvane::base
