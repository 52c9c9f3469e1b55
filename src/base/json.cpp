/*
 * Turns values into JSON text and JSON text back into values, then reads typed fields out of the
 * result. On the way out, every element passes through one step that places commas and line breaks
 * from a stack of element counts, so begin and end calls must pair up and each key must be
 * followed by exactly one value. On the way in, a cheap pass over the raw text checks nesting
 * before the parser builds anything, and the parsed tree is then walked once to turn its numbers
 * into doubles. The field readers work on that tree and report failure through their return value,
 * leaving the caller's variable as it was.
 */
#include "base/json.hpp"

#include "base/format.hpp"
#include "base/json_limits.hpp"
#include "base/unicode.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <tuple>

namespace dorvane::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
    out += "\\u";
    out += kHex[(code >> 12) & 0xF];
    out += kHex[(code >> 8) & 0xF];
    out += kHex[(code >> 4) & 0xF];
    out += kHex[code & 0xF];
}

// The ASCII bytes that go out as they are, as a table: the test runs once
// per byte of every string written.
constexpr std::array<bool, 256> kNoEscape = [] {
    std::array<bool, 256> table{};
    for (unsigned c = 0x20; c < 0x80; ++c) {
        // Entries from 0x80 up stay false, so a multi-byte character ends a plain run and reaches
        // the UTF-8 decoding in AppendQuoted.
        table[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
    return table;
}();

bool needsNoEscape(unsigned char c) {
    return kNoEscape[c];
}

} // namespace

void AppendQuoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Most text needs no escape: copy such runs in one go rather than
        // character by character.
        std::size_t plain = i;
        // The cast matters: where char is signed, a byte from 0x80 up would otherwise become a
        // huge index into the table.
        while (plain < text.size() && needsNoEscape(static_cast<unsigned char>(text[plain]))) {
            ++plain;
        }
        if (plain > i) {
            out.append(text.substr(i, plain - i));
            i = plain;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
            case '>':
            case '&':
                appendUnicodeEscape(out, c);
                break;
            default:
                if (c < 0x20) {
                    appendUnicodeEscape(out, c);
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        const auto [rune, size] = DecodeRune(text.substr(i));
        if (rune == kRuneError && size == 1) {
            out += "\\ufffd";
        } else if (rune == 0x2028 || rune == 0x2029) {
            appendUnicodeEscape(out, static_cast<unsigned>(rune));
        } else {
            out.append(text.substr(i, size));
        }
        i += size;
    }
    out += '"';
}

// Expects a finite value; Writer::Double filters out the others before calling. Without a
// precision argument, to_chars picks the shortest digits that read back to the same double.
std::string FormatDouble(double value) {
    std::array<char, 64> buf{};
    const double magnitude = std::fabs(value);
    // Zero is excluded because it is below 1e-6 and would otherwise be written in exponent form.
    // The upper bound also keeps the fixed form short enough for the buffer: at most 21 digits
    // before the point.
    if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
        auto r = std::to_chars(
            buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
        std::string text(buf.data(), r.ptr);
        // "1e-07" -> "1e-7", as Go's encoder writes it.
        const auto n = text.size();
        // to_chars writes at least two exponent digits. For "1e-07" n is 5, so indexes 1 to 3 hold
        // 'e', '-' and '0', and the character at index 3 goes. "1e-10" has '1' there and stays.
        // Positive exponents start at 21 here and never have a leading zero.
        if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
            text.erase(n - 2, 1);
        }
        return text;
    }
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    return std::string(buf.data(), r.ptr);
}

// The indent follows the number of open containers, so `counts` must already be pushed or popped
// for the level the next text belongs to.
void Writer::newline() {
    out += '\n';
    out.append(counts.size() * 2, ' ');
}

// Runs before each key and each value. A value right after its key belongs to a member that Key
// has already counted, so it clears the flag and adds neither comma nor line break. In
// {"a":1,"b":2} the count thus goes to 2, not 4. At top level no container is open and nothing is
// written.
void Writer::beforeValue() {
    if (afterKey) {
        afterKey = false;
        return;
    }
    if (!counts.empty()) {
        if (counts.back() > 0) {
            out += ',';
        }
        ++counts.back();
        if (style == Style::Indented) {
            newline();
        }
    }
}

void Writer::BeginObject() {
    beforeValue();
    out += '{';
    counts.push_back(0);
}

// Needs an open container, since it reads the last entry of `counts`.
void Writer::EndObject() {
    const bool empty = counts.back() == 0;
    // Popped before the line break so that the closing bracket lines up with the line that opened
    // the container. An empty container skips the break and comes out as {} on one line.
    counts.pop_back();
    if (style == Style::Indented && !empty) {
        newline();
    }
    out += '}';
}

void Writer::BeginArray() {
    beforeValue();
    out += '[';
    counts.push_back(0);
}

// Closing an array differs from closing an object in the bracket alone, so the '}' just written is
// overwritten.
void Writer::EndArray() {
    EndObject();
    out.back() = ']';
}

// The key goes through beforeValue as the element that is counted; setting `afterKey` last makes
// the following value attach to it. Nothing checks that a key is written inside an object.
void Writer::Key(std::string_view key) {
    beforeValue();
    AppendQuoted(out, key);
    out += style == Style::Indented ? ": " : ":";
    afterKey = true;
}

void Writer::String(std::string_view text) {
    beforeValue();
    AppendQuoted(out, text);
}

void Writer::Int(std::int64_t value) {
    beforeValue();
    out += std::to_string(value);
}

void Writer::Double(double value) {
    beforeValue();
    if (!std::isfinite(value)) {
        // The flag is never set back, so one check of ok() at the end covers everything written.
        // Writing null keeps the output well-formed meanwhile.
        valid = false;
        out += "null";
        return;
    }
    out += FormatDouble(value);
}

void Writer::Bool(bool value) {
    beforeValue();
    out += value ? "true" : "false";
}

void Writer::Null() {
    beforeValue();
    out += "null";
}

// Recurses once per nesting level, going through the same public calls as hand-written records so
// that commas and indentation come out alike. Kinds without a JSON form, discarded and binary, are
// written as null and do not clear ok().
void Writer::Value(const base::Value& value) {
    switch (value.type()) {
    case base::Value::value_t::null:
    case base::Value::value_t::discarded:
    case base::Value::value_t::binary:
        Null();
        return;
    case base::Value::value_t::string:
        String(value.get_ref<const std::string&>());
        return;
    case base::Value::value_t::boolean:
        Bool(value.get<bool>());
        return;
    case base::Value::value_t::number_integer:
        Int(value.get<std::int64_t>());
        return;
    case base::Value::value_t::number_unsigned:
        // Written directly rather than through Int, whose signed parameter would turn values above
        // 9223372036854775807 negative.
        beforeValue();
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case base::Value::value_t::number_float:
        Double(value.get<double>());
        return;
    case base::Value::value_t::array:
        BeginArray();
        for (const auto& item : value) {
            Value(item);
        }
        EndArray();
        return;
    case base::Value::value_t::object:
        BeginObject();
        for (const auto& [key, item] : value.items()) {
            Key(key);
            Value(item);
        }
        EndObject();
        return;
    }
}

// The writer is local, so its ok() flag is lost: a NaN inside `value` shows up only as null.
// Callers that need to know should use a Writer themselves.
std::string Encode(const base::Value& value, Style style) {
    Writer w(style);
    w.Value(value);
    return w.take();
}

// Setting a key again replaces its earlier writer. The function is stored and runs only in Write,
// so whatever it captures by reference must live until then. It must write exactly one value.
SortedObject& SortedObject::Set(std::string key, WriteFn write) {
    members[std::move(key)] = std::move(write);
    return *this;
}

SortedObject& SortedObject::Set(std::string key, const base::Value& value) {
    // Captures a copy, so later changes to the caller's value do not show in the output.
    return Set(std::move(key), [value](Writer& w) { w.Value(value); });
}

SortedObject& SortedObject::Set(std::string key, std::string_view text) {
    // The view is copied into an owned string because the text it points to may be gone by the
    // time Write runs.
    return Set(std::move(key), [t = std::string(text)](Writer& w) { w.String(t); });
}

SortedObject& SortedObject::Set(std::string key, std::int64_t number) {
    return Set(std::move(key), [number](Writer& w) { w.Int(number); });
}

SortedObject& SortedObject::Set(std::string key, bool flag) {
    return Set(std::move(key), [flag](Writer& w) { w.Bool(flag); });
}

// Member order comes from the std::map, which compares keys byte by byte. The stored functions are
// not used up, so the object can be written more than once.
void SortedObject::Write(Writer& w) const {
    w.BeginObject();
    for (const auto& [key, write] : members) {
        w.Key(key);
        write(w);
    }
    w.EndObject();
}

namespace {

// Numbers read from JSON are doubles, whatever their spelling.
void numbersToDouble(base::Value& value) {
    switch (value.type()) {
    case base::Value::value_t::number_integer:
        value = static_cast<double>(value.get<std::int64_t>());
        return;
    case base::Value::value_t::number_unsigned:
        value = static_cast<double>(value.get<std::uint64_t>());
        return;
    case base::Value::value_t::array:
    case base::Value::value_t::object:
        for (auto& item : value) {
            numbersToDouble(item);
        }
        return;
    default:
        return;
    }
}

// Nesting deeper than this is refused before parsing, as Go's encoding/json
// does: converting, encoding and printing a value recurse once per level, and
// a document of a million '[' would otherwise run out of stack there.
constexpr std::size_t kMaxDepth = 10000;

// What a pass over the text outside strings finds before nlohmann sees it.
struct Scan {
    bool tooDeep = false;
    // An integer "-0": nlohmann reads it as the integer 0, and the sign would
    // be gone by the time numbers become doubles ("-0" must stay -0).
    bool negativeZero = false;
};

bool isNegativeZero(std::string_view text, std::size_t i) {
    if (text[i] != '-' || i + 1 >= text.size() || text[i + 1] != '0') {
        return false;
    }
    if (i + 2 == text.size()) {
        return true;
    }
    const char next = text[i + 2];
    return !(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E';
}

// Calls `outside(i)` for every byte not inside a string literal.
template <class Fn> void forEachOutsideStrings(std::string_view text, Fn outside) {
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so the \" in "a\"]" does not end the string and the
                // bracket after it is not counted.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (!outside(i)) {
            return;
        }
    }
}

Scan scan(std::string_view text, std::size_t maxDepth) {
    Scan result;
    std::size_t depth = 0;
    forEachOutsideStrings(text, [&](std::size_t i) {
        const char c = text[i];
        if (c == '[' || c == '{') {
            // The depth is raised before the comparison, so exactly `maxDepth` open containers
            // pass and the next one stops the scan. With a limit of 64, the 65th opening bracket
            // is refused.
            if (++depth > maxDepth) {
                result.tooDeep = true;
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (isNegativeZero(text, i)) {
            result.negativeZero = true;
        }
        return true;
    });
    return result;
}

// `text` with every integer "-0" written "-0.0", which nlohmann reads as a double.
std::string withFloatNegativeZeros(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t copied = 0;
    forEachOutsideStrings(text, [&](std::size_t i) {
        if (isNegativeZero(text, i)) {
            out.append(text.substr(copied, i + 2 - copied));
            out += ".0";
            copied = i + 2;
        }
        return true;
    });
    out.append(text.substr(copied));
    return out;
}

bool isJSONSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// nlohmann's message without its "[json.exception.parse_error.101] " prefix.
std::string exceptionText(const std::exception& e) {
    std::string message = e.what();
    if (message.starts_with("[json.exception.")) {
        if (const auto close = message.find("] "); close != std::string::npos) {
            message.erase(0, close + 2);
        }
    }
    return message;
}

} // namespace

namespace {

// Thrown by the parser callback to stop a document over its limits: the part
// already built is freed as it unwinds, and the rest is never read.
class LimitExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// nlohmann's DOM parser, with a callback counting the values when there are
// limits (the depth is checked before, by `scan`).
base::Value parseValue(std::string_view text, const ParseLimits* limits) {
    if (limits == nullptr) {
        return base::Value::parse(text);
    }
    std::size_t values = 0;
    auto count = [limits, &values](int, base::Value::parse_event_t event, base::Value&) {
        using Event = base::Value::parse_event_t;
        // Keys and closing brackets are not counted. [1,2] makes three values, the array and its
        // two numbers, and {"a":[]} makes two.
        if (event != Event::value && event != Event::object_start && event != Event::array_start) {
            return true;
        }
        if (++values > limits->MaxValues) {
            throw LimitExceeded(Sprintf("JSON holds more than %d values", limits->MaxValues));
        }
        // Returning true tells nlohmann to keep the element; false would drop it from the result.
        return true;
    };
    return base::Value::parse(text, count);
}

// Shared by both Parse overloads; a null `limits` means the default depth and no bound on the
// number of values. The order matters: the depth is checked on the text first, because
// numbersToDouble and later users of the tree recurse once per level.
Result<base::Value> parse(std::string_view text, const ParseLimits* limits) {
    bool blank = true;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            blank = false;
            break;
        }
    }
    if (blank) {
        // Text that is empty or all white space gets this fixed message. Text that breaks off
        // later, such as a lone '[', gets the parser's own message with its position.
        return Error("unexpected end of JSON input");
    }
    // A caller can lower the depth bound but not raise it above kMaxDepth.
    const std::size_t maxDepth = limits ? std::min(limits->MaxDepth, kMaxDepth) : kMaxDepth;
    const Scan found = scan(text, maxDepth);
    if (found.tooDeep) {
        if (limits) {
            return Errorf("JSON nested deeper than %d levels", maxDepth);
        }
        return Error("exceeded max depth");
    }
    try {
        base::Value value = found.negativeZero ? parseValue(withFloatNegativeZeros(text), limits)
                                               : parseValue(text, limits);
        numbersToDouble(value);
        return value;
    } catch (const LimitExceeded& e) {
        return Error(e.what());
    } catch (const std::exception& e) {
        if (found.negativeZero) {
            // Report positions in the text as given, not in the rewritten one.
            try {
                std::ignore = parseValue(text, limits);
            } catch (const std::exception& original) {
                return Error(exceptionText(original));
            }
        }
        return Error(exceptionText(e));
    }
}

} // namespace

Result<base::Value> Parse(std::string_view text) {
    return parse(text, nullptr);
}

Result<base::Value> Parse(std::string_view text, const ParseLimits& limits) {
    return parse(text, &limits);
}

// Bracket kinds are not matched against each other, so "[}" counts as complete with length 2 and
// is left for the parser to refuse. For {"a":"}"} followed by other text the result is 9, as the
// brace inside the string is not seen.
std::size_t FirstContainerLength(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isJSONSpace(text[i])) {
        ++i;
    }
    if (i == text.size() || (text[i] != '{' && text[i] != '[')) {
        return std::string_view::npos;
    }
    // Only white space lies before `i`, so the scan from the start sees the
    // same strings and brackets as one from the opening bracket.
    std::size_t depth = 0;
    std::size_t length = std::string_view::npos;
    forEachOutsideStrings(text, [&](std::size_t at) {
        const char c = text[at];
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // The depth cannot wrap here: the first byte reported after the white space is an
            // opening bracket, and the walk stops once the depth is back at zero.
            if (--depth == 0) {
                length = at + 1;
                return false;
            }
        }
        return true;
    });
    return length;
}

// The result starts at the beginning of `text`, leading white space included, so positions in
// parser errors still fit the original. "12 34" gives "12", while "12,34" has no white space to
// cut at and comes back whole.
std::string_view FirstValue(std::string_view text) {
    if (const auto n = FirstContainerLength(text); n != std::string_view::npos) {
        return text.substr(0, n);
    }
    std::size_t i = 0;
    while (i < text.size() && isJSONSpace(text[i])) {
        ++i;
    }
    if (i < text.size() && text[i] != '"' && text[i] != '{' && text[i] != '[') {
        std::size_t end = i;
        while (end < text.size() && !isJSONSpace(text[end])) {
            ++end;
        }
        return text.substr(0, end);
    }
    return text;
}

// The exact lookup comes first so that {"ID":1,"id":2} gives 2 for "id". Failing that, the first
// member in iteration order that matches without regard to case wins, at the cost of a walk over
// the members. The pointer refers into `object` and is valid only while that member exists.
const base::Value* FindFold(const base::Value& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    if (auto it = object.find(key); it != object.end()) {
        return &*it;
    }
    for (const auto& [name, item] : object.items()) {
        if (EqualFold(name, key)) {
            return &item;
        }
    }
    return nullptr;
}

base::Value* FindFold(base::Value& object, std::string_view key) {
    // The member found is the caller's to change, as `object` is.
    return const_cast<base::Value*>(FindFold(std::as_const(object), key));
}

const base::Value* Member(const base::Value& object, std::string_view key, Keys keys) {
    if (keys == Keys::IgnoreCase) {
        return FindFold(object, key);
    }
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

namespace {

// `value` supplies the kind that was found and `want` the kind expected, in the wording of Go's
// decoder. For a bad list or map element, the key is still that of the whole field.
Error kindError(std::string_view key, const base::Value& value, std::string_view want) {
    return Errorf("cannot unmarshal %s into field %q of type %s", TypeName(value), key, want);
}

} // namespace

Status ReadString(const base::Value& object, std::string_view key, Keys keys, std::string& out) {
    const auto* v = Member(object, key, keys);
    // Absent and null both count as success, so a caller can fill `out` with a default beforehand
    // and cannot tell the two cases apart afterwards.
    if (v == nullptr || v->is_null()) {
        return {};
    }
    if (!v->is_string()) {
        return kindError(key, *v, "string");
    }
    out = v->get<std::string>();
    return {};
}

Status ReadInt(const base::Value& object, std::string_view key, Keys keys, std::int64_t& out) {
    const auto* v = Member(object, key, keys);
    if (v == nullptr || v->is_null()) {
        return {};
    }
    // Parse leaves no integers behind, so this branch serves values that were built in another
    // way.
    if (v->is_number_integer()) {
        out = v->get<std::int64_t>();
        return {};
    }
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // Accepts whole numbers only: 3.0 is read as 3, while 2.5 is an error. The bound lies just
        // under 2^63, about 9.223e18, because converting a double outside the range of int64 is
        // undefined. It also rejects infinities, and NaN already fails the first comparison.
        if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
            out = static_cast<std::int64_t>(d);
            return {};
        }
    }
    return kindError(key, *v, "int64");
}

Status ReadBool(const base::Value& object, std::string_view key, Keys keys, bool& out) {
    const auto* v = Member(object, key, keys);
    if (v == nullptr || v->is_null()) {
        return {};
    }
    if (!v->is_boolean()) {
        return kindError(key, *v, "bool");
    }
    out = v->get<bool>();
    return {};
}

Status ReadStrings(const base::Value& object,
                   std::string_view key,
                   Keys keys,
                   std::vector<std::string>& out) {
    const auto* v = Member(object, key, keys);
    if (v == nullptr || v->is_null()) {
        return {};
    }
    if (!v->is_array()) {
        return kindError(key, *v, "[]string");
    }
    // Collected apart and moved into `out` at the end, so ["a",1] fails without leaving a
    // half-filled list. An empty array does replace `out` with an empty list.
    std::vector<std::string> items;
    items.reserve(v->size());
    for (const auto& item : *v) {
        if (!item.is_string()) {
            return kindError(key, item, "string");
        }
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return {};
}

Status ReadStringMap(const base::Value& object,
                     std::string_view key,
                     Keys keys,
                     std::map<std::string, std::string>& out) {
    const auto* v = Member(object, key, keys);
    if (v == nullptr || v->is_null()) {
        return {};
    }
    if (!v->is_object()) {
        return kindError(key, *v, "map[string]string");
    }
    // As in ReadStrings, a bad member leaves `out` alone. On success the old content is replaced,
    // not merged with the new entries.
    std::map<std::string, std::string> items;
    for (const auto& [name, item] : v->items()) {
        if (!item.is_string()) {
            return kindError(key, item, "string");
        }
        items.emplace(name, item.get<std::string>());
    }
    out = std::move(items);
    return {};
}

Status ReadObject(const base::Value& object, std::string_view key, Keys keys, base::Value& out) {
    const auto* v = Member(object, key, keys);
    if (v == nullptr || v->is_null()) {
        return {};
    }
    if (!v->is_object()) {
        return kindError(key, *v, "map[string]interface {}");
    }
    // Copies the whole subtree, so `out` stays usable after `object` is gone. The members' own
    // kinds are not checked here.
    out = *v;
    return {};
}

} // namespace dorvane::base::json
