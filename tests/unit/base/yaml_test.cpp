/*
 * Checks YAML in both directions: Parse turns text into a value, Load keeps a node tree with
 * source text and line numbers, and Emitter and Emit write text. Reading tests fix which type a
 * plain scalar gets and which documents are refused, including ones that would expand without end.
 * Writing tests fix the exact bytes of the layout and the errors for calls in the wrong order. The
 * two sides meet in round trips: the emitter must quote whatever the reader would otherwise take
 * for another type.
 */
#include "base/json.hpp"
#include "base/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace dorvane::base::yaml {
namespace {

struct ScalarCase {
    std::string name;
    std::string yaml; // the value of key "v"
    std::string type; // TypeName of the result
    std::string text; // ValueText of the result
};

class ScalarTest : public testing::TestWithParam<ScalarCase> {};

// The scalar is placed as the value of a block mapping, so the cases cover text in that position
// and not a bare document.
TEST_P(ScalarTest, ResolvesLikeTheReader) {
    auto v = Parse("v: " + GetParam().yaml + "\n");
    ASSERT_TRUE(v) << v.error().message();
    // Without this check a lost key could pass for the null that some cases expect.
    ASSERT_TRUE(v->contains("v"));
    EXPECT_EQ(TypeName((*v)["v"]), GetParam().type);
    EXPECT_EQ(ValueText((*v)["v"]), GetParam().text);
}

// Plain scalars are resolved by their form: 0x1F is 16 + 15 = 31 and 0o17 is 8 + 7 = 15. One past
// the int64 maximum falls back to float64, with rounding. A number too large for a double stays
// text and does not become infinity, while one too small becomes zero and keeps its sign. Quotes
// or !!str switch the resolution off, and yes is plain text here.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ScalarTest,
    testing::Values(
        ScalarCase{"null_word", "null", "<nil>", "<nil>"},
        ScalarCase{"tilde", "~", "<nil>", "<nil>"},
        ScalarCase{"empty", "", "<nil>", "<nil>"},
        ScalarCase{"true", "true", "bool", "true"},
        ScalarCase{"false_capital", "False", "bool", "false"},
        ScalarCase{"yes_is_text", "yes", "string", "yes"},
        ScalarCase{"int", "8080", "int", "8080"},
        ScalarCase{"negative_int", "-12", "int", "-12"},
        ScalarCase{"hex", "0x1F", "int", "31"},
        ScalarCase{"octal", "0o17", "int", "15"},
        ScalarCase{"int64_max", "9223372036854775807", "int", "9223372036854775807"},
        ScalarCase{
            "beyond_int64_is_float", "9223372036854775808", "float64", "9.223372036854776e+18"},
        ScalarCase{"float", "1.5", "float64", "1.5"},
        ScalarCase{"version_like_float", "1.10", "float64", "1.1"},
        ScalarCase{"exponent", "1e3", "float64", "1000"},
        ScalarCase{"underflow_is_zero", "1e-400", "float64", "0"},
        ScalarCase{"negative_underflow", "-0.0001e-330", "float64", "-0"},
        ScalarCase{"overflow_stays_text", "1e400", "string", "1e400"},
        ScalarCase{"long_mantissa_overflow",
                   "1" + std::string(400, '0'),
                   "string",
                   "1" + std::string(400, '0')},
        ScalarCase{"leading_point", ".5", "float64", "0.5"},
        ScalarCase{"inf", ".inf", "float64", "+Inf"},
        ScalarCase{"minus_inf", "-.Inf", "float64", "-Inf"},
        ScalarCase{"nan", ".nan", "float64", "NaN"},
        ScalarCase{"quoted_number", R"("8080")", "string", "8080"},
        ScalarCase{"single_quoted_bool", "'true'", "string", "true"},
        ScalarCase{"quoted_null", R"("null")", "string", "null"},
        ScalarCase{"quoted_empty", R"("")", "string", ""},
        ScalarCase{"str_tag", "!!str 123", "string", "123"},
        ScalarCase{"text", "hello world", "string", "hello world"},
        ScalarCase{"version_text", "1.0.0", "string", "1.0.0"},
        ScalarCase{"dash_text", "-x", "string", "-x"},
        ScalarCase{"bad_hex", "0xZZ", "string", "0xZZ"},
        ScalarCase{"list", "[1, a, {b: c}]", "[]interface {}", "[1 a map[b:c]]"},
        ScalarCase{"map", "{b: 1, a: [x]}", "map[string]interface {}", "map[a:[x] b:1]"}),
    [](const auto& param) { return param.param.name; });

// The encoded form lists keys in sorted order, so empty_map comes first although the document ends
// with it.
TEST(ParseTest, NestedBlockDocument) {
    auto v = Parse(R"(
name: demo
plugins:
  - name: nginx-1.0.0
    config:
      port: 8080
      hosts: [a, b]
  - name: redis-7.0.0
empty_map: {}
)");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(json::Encode(*v),
              R"({"empty_map":{},"name":"demo","plugins":[{"config":{"hosts":["a","b"],)"
              R"("port":8080},"name":"nginx-1.0.0"},{"name":"redis-7.0.0"}]})");
    // Looks at the stored type directly, without relying on how the encoder writes a number.
    EXPECT_TRUE((*v)["plugins"][0]["config"]["port"].is_number_integer());
}

// A document without content is a success that holds null, so callers have to tell it from a
// mapping themselves.
TEST(ParseTest, EmptyDocumentIsNull) {
    for (const char* text : {"", "\n", "# only a comment\n"}) {
        auto v = Parse(text);
        ASSERT_TRUE(v) << text;
        EXPECT_TRUE(v->is_null()) << text;
    }
}

TEST(NodeTest, KeepsScalarTextAndLines) {
    auto n = Load("a: 1.10\nb:\n  - x\n  - y\nc: {d: e}\n");
    ASSERT_TRUE(n);
    ASSERT_TRUE(n->IsMap());
    // The node keeps the spelling of the source; Parse would turn the same 1.10 into the number
    // 1.1.
    EXPECT_EQ(n->Get("a")->Text(), "1.10");
    EXPECT_EQ(n->Get("b")->Line(), 3);
    EXPECT_FALSE(n->Get("A").has_value()); // keys match exactly
    std::vector<std::string> keys;
    for (const auto& [key, node] : n->Members()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
    // Must hold before the item at index 1 is read.
    ASSERT_EQ(n->Get("b")->Items().size(), 2U);
    EXPECT_EQ(n->Get("b")->Items()[1].Text(), "y");
    EXPECT_TRUE(n->Get("c")->IsMap());
    // A collection has no scalar text and gives an empty string, the same as an empty scalar, so
    // the kind has to be asked for separately.
    EXPECT_EQ(n->Get("c")->Text(), "");
}

// Only the start of the message is compared. For syntax errors this leaves the position and the
// wording of yaml-cpp open; for the other cases it includes the line number where there is one.
struct RejectCase {
    std::string name;
    std::string yaml;
    std::string error; // prefix of the message
};

class RejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, RefusesWithAnError) {
    auto v = Parse(GetParam().yaml);
    ASSERT_FALSE(v) << json::Encode(*v);
    EXPECT_TRUE(v.error().message().starts_with(GetParam().error)) << v.error().message();
}

// Builds ten short lines in which each list after the first names the previous one ten times, as
// in "a1: &a1 [*a0, *a0, ...]". Written out in full, a0 has 10 items, a1 has 100 and a9 has 10^10,
// so a reader that expands aliases must stop on a limit and not on the size of the text.
std::string billionLaughs() {
    std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 10; ++i) {
        doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int k = 0; k < 10; ++k) {
            doc += (k > 0 ? ", *a" : "*a") + std::to_string(i - 1);
        }
        doc += "]\n";
    }
    return doc;
}

// A node that contains its own alias has no finite expansion, so it ends at the same depth limit
// as 5000 nested brackets. The alias explosion is only ten levels deep and needs a limit of its
// own. A duplicate key is refused, with both lines named, and does not silently replace the first
// value.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    RejectTest,
    testing::Values(
        RejectCase{"syntax", "a: [1, 2\n", "yaml-cpp: error at line"},
        RejectCase{"bad_indentation", "a:\n  b: 1\n c: 2\n", "yaml-cpp: error at line"},
        RejectCase{"undefined_alias", "a: *nope\n", "yaml-cpp: error at line"},
        RejectCase{"self_alias_in_sequence", "a: &a [x, *a]\n", "yaml: line 1: exceeded max depth"},
        RejectCase{"self_alias_in_map", "a: &a {b: *a}\n", "yaml: line 1: exceeded max depth"},
        RejectCase{
            "alias_explosion", billionLaughs(), "yaml: document contains excessive aliasing"},
        RejectCase{"deep_flow_nesting",
                   std::string(5000, '[') + std::string(5000, ']'),
                   "yaml: line 1: exceeded max depth"},
        RejectCase{"duplicate_key",
                   "a: 1\nb: 2\na: 3\n",
                   R"(yaml: line 3: mapping key "a" already defined at line 1)"},
        RejectCase{"collection_key", "? [a]\n: 1\n", "yaml: line 1: mapping key is not a scalar"},
        RejectCase{"invalid_utf8", "a: \"x\xffy\"\n", "yaml: line 1: invalid UTF-8 in text"}),
    [](const auto& param) { return param.param.name; });

// Ordinary reuse of an anchor must stay below the aliasing limit. Each of the three aliases
// becomes a full copy in the result, which has no trace of the sharing.
TEST(ParseTest, SharedAliasesAreExpanded) {
    auto v = Parse("base: &b {port: 80}\nweb: *b\napi: [*b, *b]\n");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(json::Encode(*v),
              R"({"api":[{"port":80},{"port":80}],"base":{"port":80},)"
              R"("web":{"port":80}})");
}

// Drives the emitter call by call, as a writer that needs its own key order would: id comes before
// description here, while a mapping passed to Value is written in sorted order. Begin and End
// calls have to pair up, and inside a mapping each Key is followed by exactly one value, which may
// be a scalar, a collection or a whole tree.
TEST(EmitterTest, BlockLayoutWithFourSpaces) {
    Emitter e;
    e.BeginMap();
    e.Key("id");
    e.String("abc");
    e.Key("description");
    e.String("");
    e.Key("version");
    e.String("1.10");
    e.Key("plugins");
    e.BeginSeq();
    e.BeginMap();
    e.Key("name");
    e.String("nginx-1.0.0");
    e.Key("config");
    // One call writes the whole subtree as the value of config, at the current depth.
    e.Value(Value::parse(R"({"port": 8080, "tags": ["a", "true"], "opts": {"x": null},
                              "none": {}, "list": []})"));
    e.EndMap();
    e.Value(Value::parse("[[1, 2], 3.5]"));
    e.EndSeq();
    e.EndMap();
    auto text = e.Finish();
    ASSERT_TRUE(text) << text.error().message();
    // Strings such as 1.10 and true are quoted because they would read back as a number and a
    // bool. The keys below config sit at column 8, the next multiple of four, not four columns
    // beyond config itself. In "- - - 1" the first dash is the second plugins item, the next is
    // its first element [1, 2], and the last is the 1 inside that.
    EXPECT_EQ(*text, R"(id: abc
description: ""
version: "1.10"
plugins:
    - name: nginx-1.0.0
      config:
        list: []
        none: {}
        opts:
            x: null
        port: 8080
        tags:
            - a
            - "true"
    - - - 1
        - 2
      - 3.5
)");
    // Reads the text again to show that the quoted scalars are still strings.
    auto back = Parse(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ((*back)["version"], "1.10");
    EXPECT_EQ((*back)["plugins"][0]["config"]["tags"][1], "true");
}

TEST(EmitterTest, TopLevelForms) {
    struct Case {
        std::string name;
        Value value;
        std::string want;
    };
    // Empty collections use the flow forms {} and [], since block style has no way to show them.
    // The special floats use YAML's own spellings, and negative zero keeps its sign and fraction.
    // A whole float such as 8080.0 is written as 8080, so reading it back gives an int: the number
    // survives but its type does not.
    const std::vector<Case> cases{
        {"scalar", Value("x"), "x\n"},
        {"null", Value(), "null\n"},
        {"empty_map", Value::object(), "{}\n"},
        {"empty_list", Value::array(), "[]\n"},
        {"list", Value::parse(R"(["a", {"b": 1}])"), "- a\n- b: 1\n"},
        {"int", Value(std::int64_t{-3}), "-3\n"},
        {"special_floats",
         Value::array({std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(),
                       1e6,
                       -0.0}),
         "- .nan\n- .inf\n- -.inf\n- 1e+06\n- -0.0\n"},
        {"whole_float", Value(8080.0), "8080\n"},
    };
    for (const auto& c : cases) {
        auto text = Emit(c.value);
        ASSERT_TRUE(text) << c.name << ": " << text.error().message();
        EXPECT_EQ(*text, c.want) << c.name;
    }
}

// The building calls report nothing themselves; an error is held until Finish returns it.
TEST(EmitterTest, MisuseIsAnError) {
    struct Case {
        std::string name;
        // Each case carries its own sequence of calls, run on an emitter that the loop creates for
        // it.
        std::function<void(Emitter&)> steps;
        std::string error;
    };
    // The first error wins: value_without_key goes on to close its mapping, and two_keys leaves
    // its mapping open, yet both report the earlier mistake and not an incomplete document. An
    // emitter that received no calls is incomplete too, so an empty text is not a possible result.
    const std::vector<Case> cases{
        {"nothing", [](Emitter&) {}, "yaml: incomplete document"},
        {"unclosed",
         [](Emitter& e) {
             e.BeginMap();
             e.Key("a");
         },
         "yaml: incomplete document"},
        {"value_without_key",
         [](Emitter& e) {
             e.BeginMap();
             e.String("value");
             e.EndMap();
         },
         "yaml: mapping value without a key"},
        {"two_keys",
         [](Emitter& e) {
             e.BeginMap();
             e.Key("a");
             e.Key("b");
         },
         "yaml: key without a value"},
        {"key_in_sequence",
         [](Emitter& e) {
             e.BeginSeq();
             e.Key("a");
         },
         "yaml: key outside a mapping"},
        {"mismatched_end",
         [](Emitter& e) {
             e.BeginSeq();
             e.EndMap();
         },
         "yaml: unbalanced end of mapping"},
        {"two_roots",
         [](Emitter& e) {
             e.String("a");
             e.String("b");
         },
         "yaml: more than one document node"},
    };
    for (const auto& c : cases) {
        Emitter e;
        c.steps(e);
        auto text = e.Finish();
        ASSERT_FALSE(text) << c.name << ": " << *text;
        EXPECT_EQ(text.error().message(), c.error) << c.name;
    }
}

// Texts that a careless emitter writes plain and that then read back as
// something else (or not at all).
TEST(EmitterTest, TextsReadBackAsTheSameText) {
    // The groups are words and numbers that resolve to other types, characters with a meaning in
    // YAML, document markers, outer spaces, control characters and special Unicode characters. Two
    // literals need care: the one with a NUL is given its length of 8 so that it is not cut at the
    // NUL, and the byte order mark is split from "bom" because b is a hex digit. Some entries,
    // such as yes and on, are text to this reader but booleans to YAML 1.1 readers.
    const std::vector<std::string> texts{"",
                                         "true",
                                         "False",
                                         "null",
                                         "~",
                                         "123",
                                         "-5",
                                         "0x1F",
                                         "1.5",
                                         "1e3",
                                         ".inf",
                                         ".nan",
                                         "- x",
                                         "-",
                                         "a: b",
                                         "a:",
                                         "key:x",
                                         "a #b",
                                         "#c",
                                         "'q'",
                                         "\"q\"",
                                         "[x]",
                                         "{x}",
                                         "&a",
                                         "*a",
                                         "!tag",
                                         "|",
                                         ">",
                                         "%x",
                                         "@x",
                                         "`x",
                                         "?",
                                         "? x",
                                         "---",
                                         "...",
                                         "...x",
                                         " lead",
                                         "trail ",
                                         "a\tb",
                                         "a\nb",
                                         "a\r\n",
                                         "\\",
                                         "é部署",
                                         "\x7f",
                                         "\xc2\xa0",
                                         "\xe2\x80\xa8",
                                         "\xef\xbb\xbf"
                                         "bom",
                                         std::string("nul\0byte", 8),
                                         "1.10",
                                         "2024-01-31",
                                         "0o17",
                                         "+1",
                                         "1_000",
                                         "yes",
                                         "on",
                                         "1e400"};
    // Every text is tried both as a mapping key and as a list item, since a form that is fine in
    // one place can be misread in the other.
    Value object = Value::object();
    Value list = Value::array();
    for (const auto& t : texts) {
        object[t] = t;
        list.push_back(t);
    }
    for (const Value& doc : {object, list}) {
        auto text = Emit(doc);
        ASSERT_TRUE(text) << text.error().message();
        auto back = Parse(*text);
        ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
        // Comparing values also compares types, so "123" coming back as the number 123 fails.
        EXPECT_EQ(*back, doc) << *text;
    }
}

// YAML limits the length of a key written as "key: value", so a long one goes after "? " with its
// value under a separate ":". The form is chosen for each key: the short key in the same mapping
// keeps the usual layout.
TEST(EmitterTest, LongKeysUseTheExplicitForm) {
    const std::string key(300, 'k');
    Value v = Value::object();
    v[key] = Value::parse(R"({"a": [1]})");
    v["short"] = "x";
    auto text = Emit(v);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "? " + key + "\n:\n    a:\n        - 1\nshort: x\n");
    auto back = Parse(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, v);
}

TEST(EmitterTest, InvalidUTF8BecomesReplacementCharacter) {
    auto text = Emit(Value::object({{"k", "a\xff"}}));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "k: \"a\\ufffd\"\n");
}

// The second value takes a detour through JSON text, so equal bytes show that the output depends
// on the content and not on how the value was built or in which order its keys were given.
TEST(EmitterTest, SameValueSameBytes) {
    const Value v = Value::parse(R"({"z": [1, {"b": 2, "a": "x y"}], "a": {"c": null}})");
    auto first = Emit(v);
    auto second = Emit(Value::parse(json::Encode(v)));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
}

} // namespace
} // namespace dorvane::base::yaml
