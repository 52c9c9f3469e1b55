/*
 * Checks JSON writing, parsing and typed field access against the behaviour of Go's encoding/json.
 * A Writer takes calls in document order and str() returns the text; Encode does the same for a
 * whole Value. Parsed values are mostly checked by encoding them again, so those tests rest on the
 * writer being right. The overload of Parse with limits also bounds depth and number of values.
 * The Read functions then copy single members into variables or say which field has the wrong
 * type.
 */
#include "base/json.hpp"
#include "base/json_limits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace dorvane::base::json {
namespace {

// Plain notation runs from 1e-6 up to just below 1e21: 1e20 is written with all its zeros, 1e21 is
// not. The exponent is not padded, so the result is 1e-7, not 1e-07.
TEST(FormatDoubleTest, GoEncoderForm) {
    struct Case {
        double value;
        std::string want;
    };
    const std::vector<Case> cases{
        {8080, "8080"},
        {0.5, "0.5"},
        {-0.0, "-0"},
        {0, "0"},
        {1e6, "1000000"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {-1.5e300, "-1.5e+300"},
        {1e-6, "0.000001"},
        {0.000001234, "0.000001234"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {-2.5e-10, "-2.5e-10"},
        {5e-324, "5e-324"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& c : cases) {
        // The expected text doubles as the case name.
        EXPECT_EQ(FormatDouble(c.value), c.want) << c.want;
    }
}

TEST(WriterTest, EscapesLikeGoEncoder) {
    struct Case {
        std::string name;
        std::string in;
        std::string want;
    };
    // The invalid_bytes input is split into two literals because b is a hex digit and would
    // otherwise be read as part of \xff.
    const std::vector<Case> cases{
        {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"backslash", "a\\b", R"("a\\b")"},
        {"named_controls", "\n\r\t", R"("\n\r\t")"},
        {"other_controls",
         std::string("\x00\x01\b\f\x1f", 5),
         R"("\u0000\u0001\u0008\u000c\u001f")"},
        {"del_kept", "\x7f", "\"\x7f\""},
        {"line_separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"invalid_bytes",
         "a\xff"
         "b\xc0",
         R"("a\ufffdb\ufffd")"},
        {"truncated_sequence", "\xe4\xb8", R"("\ufffd\ufffd")"},
        {"utf8_kept", "部署 é", "\"部署 é\""},
    };
    for (const auto& c : cases) {
        Writer w;
        w.String(c.in);
        EXPECT_EQ(w.str(), c.want) << c.name;
        // Replacing bad bytes is not an error: the writer stays ok even for invalid UTF-8.
        EXPECT_TRUE(w.ok()) << c.name;
    }
}

// Each level adds two spaces, a container without members closes on the line where it opens, and
// no newline follows the last brace.
TEST(WriterTest, IndentedMatchesMarshalIndentLayout) {
    Writer w(Style::Indented);
    w.BeginObject();
    w.Key("id");
    w.String("abc");
    w.Key("empty_object");
    w.BeginObject();
    w.EndObject();
    w.Key("empty_array");
    w.BeginArray();
    w.EndArray();
    w.Key("list");
    w.BeginArray();
    w.Int(1);
    // Array elements take no Key. The writer puts in commas, line breaks and indentation itself,
    // knowing from the open containers where it stands.
    w.BeginObject();
    w.Key("k");
    w.Null();
    w.EndObject();
    // An empty array as the last element covers the short form inside a nested list, where it
    // still needs its own indented line.
    w.BeginArray();
    w.EndArray();
    w.EndArray();
    w.Key("ok");
    w.Bool(true);
    w.EndObject();
    EXPECT_EQ(w.str(), R"({
  "id": "abc",
  "empty_object": {},
  "empty_array": [],
  "list": [
    1,
    {
      "k": null
    },
    []
  ],
  "ok": true
})");
}

TEST(WriterTest, CompactHasNoSpacesAndValuesComeOutSorted) {
    // The keys are out of order on both levels, so sorting only the outer object would not pass.
    const Value v = Value::parse(R"({"b":[1,2.5,"x"],"a":{"z":null,"B":false,"é":1,"_":2}})");
    // Keys in ascending byte order: "B" (0x42) < "_" (0x5f) < "z" < "é" (0xc3).
    EXPECT_EQ(Encode(v), R"({"a":{"B":false,"_":2,"z":null,"é":1},"b":[1,2.5,"x"]})");
    EXPECT_EQ(Encode(Value::object(), Style::Indented), "{}");
    EXPECT_EQ(Encode(Value::array(), Style::Indented), "[]");
    EXPECT_EQ(Encode(Value(), Style::Indented), "null");
}

// JSON has no notation for NaN or infinity. The writer does not stop at such a number but
// remembers it, so a caller has to ask ok() before using str().
TEST(WriterTest, NonFiniteDoublesMarkTheWriter) {
    for (const double d : {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
        Writer w;
        w.BeginArray();
        w.Double(1);
        w.Double(d);
        // Closing the array after the bad number shows that later calls do not clear the mark.
        w.EndArray();
        EXPECT_FALSE(w.ok());
    }
    Writer fine;
    fine.Value(Value::parse("[1.5, 2]"));
    EXPECT_TRUE(fine.ok());
}

TEST(SortedObjectTest, MembersComeOutInKeyOrder) {
    SortedObject o;
    // Set returns the object, so calls can be chained. The names are given out of order on
    // purpose, because sorting is what is tested.
    o.Set("task_id", "abc").Set("count", 2).Set("active", true).Set("data", Value::parse("[1]"));
    // A WriteFn writes the value itself when the object is written. It has to produce exactly one
    // value, as its key is already in the output.
    o.Set("custom", SortedObject::WriteFn([](Writer& w) { w.Double(0.5); }));
    Writer w;
    o.Write(w);
    EXPECT_EQ(w.str(), R"({"active":true,"count":2,"custom":0.5,"data":[1],"task_id":"abc"})");
}

struct ParseCase {
    std::string name;
    std::string text;
    std::string encoded; // re-encoded value when valid
    std::string error;   // empty = valid; otherwise a prefix of the message
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

// Valid text is compared after encoding it again, which also shows what the parser normalised,
// such as sorted keys and numbers turned into doubles.
TEST_P(ParseTest, AcceptsOrExplains) {
    const auto& c = GetParam();
    auto got = Parse(c.text);
    if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(Encode(*got), c.encoded);
    } else {
        ASSERT_FALSE(got) << Encode(*got);
        EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
        // The JSON library starts its messages with this tag; it must be removed before the
        // message reaches a caller.
        EXPECT_FALSE(got.error().message().starts_with("[json.exception"));
    }
}

// Integers too long for a double are rounded, so 123456789012345678901234567890 becomes
// 1.2345678901234568e+29. A bare -0 must keep its sign, while "-0" as text or key stays untouched.
// Whatever is done for -0 must not shift positions: in "[-0, x]" the x is the sixth character and
// is reported at column 6. The depth rows go one level over the limit and far beyond it without
// closing.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ParseTest,
    testing::Values(
        ParseCase{"object", R"( {"a": [1, "x", null, true]} )", R"({"a":[1,"x",null,true]})", ""},
        ParseCase{"big_integer", "123456789012345678901234567890", "1.2345678901234568e+29", ""},
        ParseCase{"exponent", "1e-7", "1e-7", ""},
        ParseCase{"escapes", R"("\u00e9\n\u003c")", R"("é\n\u003c")", ""},
        ParseCase{"duplicate_key_last_wins", R"({"a":1,"a":2})", R"({"a":2})", ""},
        ParseCase{"negative_zero_keeps_sign",
                  R"([-0, -0.0, -0e1, 0, "-0", {"-0":-0}])",
                  R"([-0,-0,-0,0,"-0",{"-0":-0}])",
                  ""},
        ParseCase{"negative_zero_then_error_reports_original_column",
                  "[-0, x]",
                  "",
                  "parse error at line 1, column 6"},
        ParseCase{"empty", "", "", "unexpected end of JSON input"},
        ParseCase{"blank", " \n\t\r ", "", "unexpected end of JSON input"},
        ParseCase{"truncated", R"({"a":)", "", "parse error"},
        ParseCase{"trailing_garbage", "1 2", "", "parse error"},
        ParseCase{"trailing_comma", R"({"a":1,})", "", "parse error"},
        ParseCase{"invalid_utf8", "\"\xff\"", "", "parse error"},
        ParseCase{"lone_surrogate", R"("\ud800")", "", "parse error"},
        ParseCase{"number_overflow", "1e400", "", "number overflow"},
        ParseCase{"too_deep",
                  std::string(10001, '[') + std::string(10001, ']'),
                  "",
                  "exceeded max depth"},
        ParseCase{"too_deep_unclosed", std::string(1000000, '['), "", "exceeded max depth"}),
    [](const auto& param) { return param.param.name; });

// Whole numbers become doubles as well, so code that reads a parsed Value must not test for an
// integer kind.
TEST(ParseTest, EveryNumberIsADouble) {
    auto v = Parse(R"({"int": 2, "neg": -3, "big": 18446744073709551615, "f": 2.5})");
    ASSERT_TRUE(v);
    for (const auto* key : {"int", "neg", "big", "f"}) {
        EXPECT_TRUE((*v)[key].is_number_float()) << key;
    }
}

TEST(ParseTest, DeepestAllowedNestingRoundTrips) {
    // Brackets inside strings do not count towards the depth.
    const std::string deep = std::string(10000, '[') + R"("[[[{{{")" + std::string(10000, ']');
    auto v = Parse(deep);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(Encode(*v), deep);
}

struct LimitCase {
    std::string name;
    std::string text;
    std::string error; // empty: parses as without limits
};

// Small limits, so that each case shows the boundary: depth 3, 5 values.
class BoundedParseTest : public testing::TestWithParam<LimitCase> {};

TEST_P(BoundedParseTest, RefusesOnlyWhatIsOverALimit) {
    const auto& c = GetParam();
    auto got = Parse(c.text, ParseLimits{.MaxDepth = 3, .MaxValues = 5});
    if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        // Within the limits the bounded overload must give the same value as the plain one.
        auto unbounded = Parse(c.text);
        ASSERT_TRUE(unbounded);
        EXPECT_EQ(Encode(*got), Encode(*unbounded));
    } else {
        ASSERT_FALSE(got) << Encode(*got);
        EXPECT_EQ(got.error().message(), c.error);
    }
}

// A container counts as one value and its elements as one each, but keys do not count: [1,2,-0,4]
// holds 5 values and passes, [1,2,3,4,5] holds 6 and fails. Depth counts open containers: the
// empty array in {"a":{"b":[]}} is the third level, and an object inside it would be the fourth.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    BoundedParseTest,
    testing::Values(
        LimitCase{"depth_at_limit", R"({"a":{"b":[]}})", ""},
        LimitCase{"depth_over_limit", R"({"a":{"b":[{}]}})", "JSON nested deeper than 3 levels"},
        LimitCase{"arrays_over_depth", "[[[[]]]]", "JSON nested deeper than 3 levels"},
        LimitCase{
            "unclosed_nesting", std::string(1'000'000, '['), "JSON nested deeper than 3 levels"},
        LimitCase{"brackets_in_strings_do_not_nest", R"(["[[[[{{{{"])", ""},
        LimitCase{"values_at_limit", "[1,2,-0,4]", ""},
        LimitCase{"values_over_limit", "[1,2,3,4,5]", "JSON holds more than 5 values"},
        LimitCase{"keys_are_not_values", R"({"a":1,"b":2,"c":3,"d":4})", ""},
        LimitCase{"empty_containers_count", "[[],{},[],{},[]]", "JSON holds more than 5 values"},
        // The limit stops the reading: the syntax error further on is never reached.
        LimitCase{
            "stops_before_the_rest_is_read", "[1,2,3,4,5,6,x", "JSON holds more than 5 values"},
        LimitCase{"syntax_errors_unchanged",
                  "[1,x]",
                  "parse error at line 1, column 4: syntax error "
                  "while parsing value - invalid literal; last "
                  "read: '1,x'"},
        LimitCase{"scalar", R"("text")", ""}),
    [](const auto& param) { return param.param.name; });

TEST(BoundedParseTest, DefaultLimitsAtAndOver) {
    // Left at its defaults, which the checks below pin at 64 levels and 100000 values, each tried
    // at the limit and one above it.
    const ParseLimits limits;
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    auto numbers = [](std::size_t count) { // an array and count - 1 numbers
        std::string text = "[0";
        // Starts at 2 because the array and its first zero are two values already. Counts below 2
        // would therefore also give "[0]".
        for (std::size_t i = 2; i < count; ++i) {
            text += ",0";
        }
        return text + "]";
    };
    EXPECT_TRUE(Parse(nested(64), limits));
    EXPECT_FALSE(Parse(nested(65), limits));
    EXPECT_TRUE(Parse(numbers(100'000), limits));
    auto over = Parse(numbers(100'001), limits);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "JSON holds more than 100000 values");
}

// The first value of a body that may carry more after it: a container ends at
// its matching bracket (brackets inside strings and escaped quotes do not
// count), a scalar at the next white space, and anything else is left whole.
TEST(FirstValueTest, CutsAfterTheFirstValue) {
    struct Case {
        std::string name;
        std::string text;
        std::string value;        // FirstValue
        // Measured from the start of the text, leading white space included: two blanks and the
        // seven characters of [1,[2]] make 9. It is npos when no complete container comes first,
        // be it a scalar, an unclosed bracket or blank text.
        std::size_t containerLen; // FirstContainerLength
    };
    const auto npos = std::string_view::npos;
    const std::vector<Case> cases{
        {"object_then_more", R"({"a":1} {"b":2})", R"({"a":1})", 7},
        {"leading_space_kept", " \n[1,[2]]x", " \n[1,[2]]", 9},
        {"brackets_in_strings", R"({"a":"}]{\"}"}tail)", R"({"a":"}]{\"}"})", 14},
        {"unclosed_container", R"({"a":[1)", R"({"a":[1)", npos},
        {"number_then_more", " 12 34", " 12", npos},
        {"literal_alone", "null", "null", npos},
        {"string_left_whole", R"("x" "y")", R"("x" "y")", npos},
        {"blank", " \t", " \t", npos},
        {"empty", "", "", npos},
    };
    // Both functions run on each row, because they differ where no container is complete: the
    // length is npos, but FirstValue still returns text.
    for (const auto& c : cases) {
        EXPECT_EQ(FirstValue(c.text), c.value) << c.name;
        EXPECT_EQ(FirstContainerLength(c.text), c.containerLen) << c.name;
    }
}

TEST(FindFoldTest, CaseInsensitiveWithExactPreferred) {
    const Value obj = Value::parse(R"({"Name":"folded","name":"exact","ID":"id"})");
    EXPECT_EQ(*FindFold(obj, "name"), "exact");
    // Both Name and name match NAME when case is ignored. The first in byte order wins, and upper
    // case sorts before lower case.
    EXPECT_EQ(*FindFold(obj, "NAME"), "folded");
    EXPECT_EQ(*FindFold(obj, "id"), "id");
    EXPECT_EQ(FindFold(obj, "missing"), nullptr);
    // Asking a value that is not an object gives null instead of an error.
    EXPECT_EQ(FindFold(Value::array(), "name"), nullptr);
    // With Keys::Exact there is no fallback to other spellings, so id does not find ID.
    EXPECT_EQ(Member(obj, "id", Keys::Exact), nullptr);
    EXPECT_EQ(*Member(obj, "ID", Keys::Exact), "id");
}

TEST(ReadFieldsTest, TypedReadersLeaveAbsentAndNullUntouched) {
    // Built with Value::parse, which keeps 3 as an integer, so ReadInt is shown to take an integer
    // as well as the doubles that Parse produces.
    const Value obj = Value::parse(R"({"S":"x","n":3,"b":true,"l":["a"],"m":{"k":"v"},
                                       "o":{"k":1},"nul":null,"frac":1.5})");
    // A value that is not in the document, so an untouched variable can be told from one that was
    // set to empty.
    std::string s = "keep";
    ASSERT_TRUE(ReadString(obj, "s", Keys::IgnoreCase, s));
    EXPECT_EQ(s, "x");
    s = "keep";
    // The document has only "S", so an exact lookup finds nothing. That counts as success and
    // leaves the variable alone.
    ASSERT_TRUE(ReadString(obj, "s", Keys::Exact, s));
    EXPECT_EQ(s, "keep");
    // An explicit null is treated like an absent member.
    ASSERT_TRUE(ReadString(obj, "nul", Keys::IgnoreCase, s));
    EXPECT_EQ(s, "keep");

    std::int64_t n = 0;
    ASSERT_TRUE(ReadInt(obj, "n", Keys::IgnoreCase, n));
    EXPECT_EQ(n, 3);
    bool b = false;
    ASSERT_TRUE(ReadBool(obj, "b", Keys::IgnoreCase, b));
    EXPECT_TRUE(b);
    std::vector<std::string> l;
    ASSERT_TRUE(ReadStrings(obj, "l", Keys::IgnoreCase, l));
    EXPECT_EQ(l, std::vector<std::string>{"a"});
    std::map<std::string, std::string> m;
    ASSERT_TRUE(ReadStringMap(obj, "m", Keys::IgnoreCase, m));
    EXPECT_EQ(m.at("k"), "v");
    Value o;
    ASSERT_TRUE(ReadObject(obj, "o", Keys::IgnoreCase, o));
    EXPECT_EQ(o, Value::parse(R"({"k":1})"));
    // Run on the variable that was just filled, to show that an absent object does not reset it.
    ASSERT_TRUE(ReadObject(obj, "absent", Keys::IgnoreCase, o));
    EXPECT_EQ(o, Value::parse(R"({"k":1})"));
}

TEST(ReadFieldsTest, WrongKindsNameTheField) {
    // Built with Parse, so the numbers are doubles and the messages say float64 even for the whole
    // number 1.
    const Value obj = *Parse(R"({"s":1,"n":"3","frac":1.5,"b":"yes","l":"a","li":[1],
                                 "m":[],"mi":{"k":2},"o":"x"})");
    std::string s;
    std::int64_t n = 0;
    bool b = false;
    std::vector<std::string> l;
    std::map<std::string, std::string> m;
    Value o;
    struct Case {
        std::string name;
        // The readers run while the table is being built and share the variables above. Only their
        // statuses are looked at afterwards.
        Status status;
        std::string want;
    };
    // The type at the end of a message tells whether the field or one of its items was wrong:
    // "l":"a" wants []string, while "li":[1] wants string, still under the field name li. A number
    // with a fraction is refused for int64 rather than cut to 1.
    const std::vector<Case> cases{
        {"string",
         ReadString(obj, "s", Keys::IgnoreCase, s),
         R"(cannot unmarshal float64 into field "s" of type string)"},
        {"int_from_text",
         ReadInt(obj, "n", Keys::IgnoreCase, n),
         R"(cannot unmarshal string into field "n" of type int64)"},
        {"int_from_fraction",
         ReadInt(obj, "frac", Keys::IgnoreCase, n),
         R"(cannot unmarshal float64 into field "frac" of type int64)"},
        {"bool",
         ReadBool(obj, "b", Keys::IgnoreCase, b),
         R"(cannot unmarshal string into field "b" of type bool)"},
        {"list",
         ReadStrings(obj, "l", Keys::IgnoreCase, l),
         R"(cannot unmarshal string into field "l" of type []string)"},
        {"list_item",
         ReadStrings(obj, "li", Keys::IgnoreCase, l),
         R"(cannot unmarshal float64 into field "li" of type string)"},
        {"map",
         ReadStringMap(obj, "m", Keys::IgnoreCase, m),
         R"(cannot unmarshal []interface {} into field "m" of type map[string]string)"},
        {"map_item",
         ReadStringMap(obj, "mi", Keys::IgnoreCase, m),
         R"(cannot unmarshal float64 into field "mi" of type string)"},
        {"object",
         ReadObject(obj, "o", Keys::IgnoreCase, o),
         R"(cannot unmarshal string into field "o" of type map[string]interface {})"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.status) << c.name;
        EXPECT_EQ(c.status.error().message(), c.want) << c.name;
    }
}

} // namespace
} // namespace dorvane::base::json
