#pragma once

// The one JSON output format of the system, and the JSON reader.
//
// Output: strings escape '"', '\', control characters and also '<', '>', '&'
// (as \u003c, \u003e, \u0026) and U+2028/U+2029; doubles are written in the
// shortest form that reads back exactly, in exponent form only below 1e-6 or
// from 1e21 on. Files are indented with two spaces and have no final line
// feed; wire and log output is compact. Records are written field by field in
// their declaration order; any-value maps come out in ascending key order.
//
// Input: numbers always become doubles ("float64"), whatever their spelling.

#include "base/error.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::base::json {

enum class Style { Compact, Indented };

class Writer {
public:
    explicit Writer(Style outputStyle = Style::Compact) : style(outputStyle) {}

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    void Key(std::string_view key);

    void String(std::string_view text);
    void Int(std::int64_t value);
    void Double(double value); // NaN and infinities are written as null and mark the writer
    void Bool(bool value);
    void Null();
    void Value(const base::Value& value);

    // False after a value without a JSON form (NaN, infinity) was written.
    bool ok() const { return valid; }
    const std::string& str() const { return out; }
    std::string take() { return std::move(out); }

private:
    void beforeValue();
    void newline();

    Style style;
    std::string out;
    // One entry per open container: number of elements written so far.
    std::vector<std::size_t> counts;
    bool afterKey = false;
    bool valid = true;
};

// Writes `text` as a JSON string literal (with quotes) onto `out`.
void AppendQuoted(std::string& out, std::string_view text);

// Double text as JSON writes it ("8080", "0.5", "1e-7", "1e+21").
std::string FormatDouble(double value);

// Encodes an any-value in the system's format.
std::string Encode(const base::Value& value, Style style = Style::Compact);

// An object whose members are written in ascending key order, whatever order
// they were added in (the shape of API data objects).
class SortedObject {
public:
    using WriteFn = std::function<void(Writer&)>;
    SortedObject& Set(std::string key, WriteFn write);
    SortedObject& Set(std::string key, const base::Value& value);
    SortedObject& Set(std::string key, std::string_view text);
    SortedObject& Set(std::string key, const std::string& text) {
        return Set(std::move(key), std::string_view(text));
    }
    SortedObject& Set(std::string key, const char* text) {
        return Set(std::move(key), std::string_view(text));
    }
    SortedObject& Set(std::string key, std::int64_t number);
    SortedObject& Set(std::string key, int number) {
        return Set(std::move(key), std::int64_t{number});
    }
    SortedObject& Set(std::string key, bool flag);
    void Write(Writer& w) const;

private:
    std::map<std::string, WriteFn> members;
};

// Parses a JSON document. Every number becomes a double. Errors read like
// "unexpected end of JSON input" or "parse error at line 1, column 3: ...";
// nesting deeper than 10000 arrays and objects is "exceeded max depth".
Result<base::Value> Parse(std::string_view text);

// The length of the first JSON object or array in `text` (leading white space
// included), or npos when `text` does not hold a complete one. Only brackets
// and strings are tracked; the parser judges the rest.
std::size_t FirstContainerLength(std::string_view text);

// The first JSON value of `text`, for a reader that, like a streaming decoder,
// takes one value and ignores what follows: a container up to its closing
// bracket, or a scalar up to the next white space. A string, or text holding
// no complete container, comes back whole for the parser to judge.
std::string_view FirstValue(std::string_view text);

// Field lookup for record readers: the member of `object` whose key equals
// `key` without regard to ASCII letter case (an exact match is preferred).
// Returns nullptr when absent or when `object` is not an object.
const base::Value* FindFold(const base::Value& object, std::string_view key);
base::Value* FindFold(base::Value& object, std::string_view key);

// Typed readers used by record decoders. Absent keys and null values leave
// `out` untouched; a value of the wrong kind is an error naming the key.
// `exact` selects exact key matching (YAML) instead of case-insensitive (JSON).
enum class Keys { IgnoreCase, Exact };
const base::Value* Member(const base::Value& object, std::string_view key, Keys keys);
Status ReadString(const base::Value& object, std::string_view key, Keys keys, std::string& out);
Status ReadInt(const base::Value& object, std::string_view key, Keys keys, std::int64_t& out);
Status ReadBool(const base::Value& object, std::string_view key, Keys keys, bool& out);
Status ReadStrings(const base::Value& object,
                   std::string_view key,
                   Keys keys,
                   std::vector<std::string>& out);
Status ReadStringMap(const base::Value& object,
                     std::string_view key,
                     Keys keys,
                     std::map<std::string, std::string>& out);
// Any-value map: must be an object (or null/absent, which leaves `out` null).
Status ReadObject(const base::Value& object, std::string_view key, Keys keys, base::Value& out);

} // namespace dorvane::base::json
