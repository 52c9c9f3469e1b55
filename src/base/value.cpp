/*
 * Names, prints, compares and checks dynamically typed values. Type names and plain text are
 * chosen by the value's stored type, and lists and maps are handled by recursion into their items.
 * The name comparison works on raw bytes and ignores ASCII case.
 */
#include "base/value.hpp"

#include "base/format.hpp"

#include <cmath>

namespace dorvane::base {

std::string TypeName(const Value& value) {
    switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
        return "<nil>";
    case Value::value_t::string:
        return "string";
    case Value::value_t::boolean:
        return "bool";
    case Value::value_t::number_integer:
    // Signed and unsigned storage are one type to the reader of the name.
    case Value::value_t::number_unsigned:
        return "int";
    case Value::value_t::number_float:
        return "float64";
    case Value::value_t::array:
        return "[]interface {}";
    case Value::value_t::object:
        return "map[string]interface {}";
    case Value::value_t::binary:
        return "[]uint8";
    }
    return "<nil>";
}

namespace {

// Appends to one shared string through all levels of nesting. Strings are not quoted or escaped,
// so the text cannot be parsed back: the list "a b" and the list "a", "b" both give "[a b]".
void appendText(std::string& out, const Value& value) {
    switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
        out += "<nil>";
        return;
    case Value::value_t::string:
        out += value.get_ref<const std::string&>();
        return;
    case Value::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Value::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    // Kept apart from the signed case, since values above the int64 maximum would come out
    // negative there.
    case Value::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case Value::value_t::number_float:
        out += FormatFloat(value.get<double>());
        return;
    case Value::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) {
                out += ' ';
            }
            first = false;
            appendText(out, item);
        }
        out += ']';
        return;
    }
    case Value::value_t::object: {
        out += "map[";
        bool first = true;
        // Follows the object's key order, so equal maps give equal text: keys a with the list 1, 2
        // and b with null give "map[a:[1 2] b:<nil>]".
        for (const auto& [key, item] : value.items()) {
            if (!first) {
                out += ' ';
            }
            first = false;
            out += key;
            out += ':';
            appendText(out, item);
        }
        out += ']';
        return;
    }
    case Value::value_t::binary:
        out += "[]";
        return;
    }
}

} // namespace

std::string ValueText(const Value& value) {
    std::string out;
    appendText(out, value);
    return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
    // ASCII folding keeps the length, so different sizes settle the answer at once.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        // Folds just A to Z; bytes of non-ASCII characters must match exactly, so "É" and "é"
        // differ.
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// The returned pointer refers into `value` itself and is good only while that tree lives
// unchanged.
const Value* FirstNonFinite(const Value& value) {
    if (value.is_number_float()) {
        return std::isfinite(value.get<double>()) ? nullptr : &value;
    }
    if (value.is_structured()) {
        // Iterating an object visits its values, not its keys. The first find ends the search at
        // every level.
        for (const auto& item : value) {
            if (const Value* found = FirstNonFinite(item)) {
                return found;
            }
        }
    }
    return nullptr;
}

} // namespace dorvane::base
