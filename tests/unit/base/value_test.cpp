/*
 * Checks the dynamic value type shared by the JSON and YAML readers: the type name and text it
 * reports, the search for NaN or infinity, and a case-blind comparison of names. Type names and
 * texts follow Go's notation. The number tests matter most, because a whole number is a float64 or
 * an int depending on which reader produced it.
 */
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/value.hpp"
#include "base/yaml.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace dorvane::base {
namespace {

struct ValueCase {
    std::string name;
    Value value;
    std::string type;
    std::string text;
};

class ValueTextTest : public testing::TestWithParam<ValueCase> {};

// Both results come from the same value, since the text alone is ambiguous: a null and the string
// "<nil>" would print alike.
TEST_P(ValueTextTest, TypeNameAndText) {
    EXPECT_EQ(TypeName(GetParam().value), GetParam().type);
    EXPECT_EQ(ValueText(GetParam().value), GetParam().text);
}

// The same number prints differently by type: 1000000.0 gives 1e+06, while the integer gives
// 1000000. List items are joined by spaces without quotes, so "x y" inside a list looks like two
// items. Map keys come out sorted, which makes the text repeatable.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ValueTextTest,
    testing::Values(ValueCase{"text", Value("a b"), "string", "a b"},
                    ValueCase{"empty_text", Value(""), "string", ""},
                    ValueCase{"json_number", Value(8080.0), "float64", "8080"},
                    ValueCase{"json_big_number", Value(1000000.0), "float64", "1e+06"},
                    ValueCase{"json_fraction", Value(0.5), "float64", "0.5"},
                    ValueCase{"yaml_int", Value(std::int64_t{-12}), "int", "-12"},
                    ValueCase{"yaml_big_int", Value(std::int64_t{1000000}), "int", "1000000"},
                    ValueCase{"bool", Value(true), "bool", "true"},
                    ValueCase{"null", Value(), "<nil>", "<nil>"},
                    ValueCase{"list", Value::parse(R"(["a","b"])"), "[]interface {}", "[a b]"},
                    ValueCase{"empty_list", Value::array(), "[]interface {}", "[]"},
                    ValueCase{"mixed_list",
                              Value::parse(R"([1.5,null,true,"x y"])"),
                              "[]interface {}",
                              "[1.5 <nil> true x y]"},
                    ValueCase{"map_sorted",
                              Value::parse(R"({"b":"x","a":1})"),
                              "map[string]interface {}",
                              "map[a:1 b:x]"},
                    ValueCase{"empty_map", Value::object(), "map[string]interface {}", "map[]"},
                    ValueCase{"nested",
                              Value::parse(R"({"k":[{"z":[1,2]},[]]})"),
                              "map[string]interface {}",
                              "map[k:[map[z:[1 2]] []]]"}),
    [](const auto& param) { return param.param.name; });

TEST(ValueTest, NumbersKeepTheirOrigin) {
    // The same spelling is a float64 from JSON and an int from YAML.
    auto fromJSON = json::Parse(R"({"replicas": 2})");
    auto fromYAML = yaml::Parse("replicas: 2\n");
    ASSERT_TRUE(fromJSON && fromYAML);
    // The type name is what tells the two apart; both texts are 2, because a whole float prints
    // without a fraction.
    EXPECT_EQ(TypeName((*fromJSON)["replicas"]), "float64");
    EXPECT_EQ(TypeName((*fromYAML)["replicas"]), "int");
    EXPECT_EQ(ValueText((*fromJSON)["replicas"]), "2");
    EXPECT_EQ(ValueText((*fromYAML)["replicas"]), "2");
}

TEST(FirstNonFiniteTest, FindsTheFirstNaNOrInfinityAtAnyDepth) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        Value value;
        std::string found; // FormatFloat of the number found; "" = none
    };
    // The text "NaN" in the first case is a string and must not count as a number. Where two
    // numbers qualify, they differ in sign or kind so that the result shows which one was reached
    // first.
    const std::vector<Case> cases{
        {"finite_scalars", Value::array({1.5, 2, "NaN", true, nullptr}), ""},
        {"empty_object", Value::object(), ""},
        {"top_level", Value(-inf), "-Inf"},
        {"nested_in_object", Value{{"a", {{"b", Value::array({1.0, nan})}}}}, "NaN"},
        // Objects iterate in key order, so "a" is seen before "b".
        {"first_in_key_order", Value{{"b", nan}, {"a", inf}}, "+Inf"},
        {"first_in_array_order", Value::array({inf, -inf}), "+Inf"},
    };
    for (const auto& c : cases) {
        const Value* found = FirstNonFinite(c.value);
        if (c.found.empty()) {
            EXPECT_EQ(found, nullptr) << c.name;
            continue;
        }
        // Stops here on null, before the pointer is used below.
        ASSERT_NE(found, nullptr) << c.name;
        // Compared as text because NaN is not equal to itself.
        EXPECT_EQ(FormatFloat(found->get<double>()), c.found) << c.name;
    }
}

TEST(EqualFoldTest, AsciiCaseOnly) {
    EXPECT_TRUE(EqualFold("scenario_id", "SCENARIO_ID"));
    EXPECT_TRUE(EqualFold("Scenario_ID", "scenario_id"));
    EXPECT_TRUE(EqualFold("", ""));
    EXPECT_FALSE(EqualFold("scenario_id", "scenarioid"));
    EXPECT_FALSE(EqualFold("a", "ab"));
    // The two bytes, 5f and 7f, differ only in the bit 0x20 that separates upper from lower case
    // letters. Folding by that bit without checking for a letter would call them equal.
    EXPECT_FALSE(EqualFold("_", "\x7f")); // no folding outside the letters
}

} // namespace
} // namespace dorvane::base
