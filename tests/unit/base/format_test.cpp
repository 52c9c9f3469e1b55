/*
 * Pins the text made by Quote, FormatFloat, Sprintf, Errorf and FormatDuration, and the input
 * taken by ParseDuration, to the conventions of Go's standard library. The formatting tests render
 * their results while a table is being built and hand it to one loop that compares got with want.
 * The error tests build chains and check how message, cause and attached payload travel outwards
 * together. Duration text is checked in each direction against fixed strings, then by a round
 * trip. The tests share helpers and types but no mutable state.
 */
#include "base/format.hpp"
#include "base/value.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace dorvane::base {
namespace {

using namespace std::chrono_literals;

// A case whose result is computed where the table is built: the arguments of
// Sprintf differ in type from row to row.
struct Rendered {
    std::string name;
    std::string got;
    std::string want;
};

// EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. A mismatch is
// reported at the line in this helper, which makes the streamed case name the only pointer back to
// the row.
void checkAll(const std::vector<Rendered>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.name;
    }
}

TEST(QuoteTest, EscapesLikeGo) {
    // The row that starts with a zero byte passes an explicit length of 3, because a string built
    // from the bare literal would end before its first character.
    checkAll({
        {"plain", Quote("abc"), R"("abc")"},
        {"empty", Quote(""), R"("")"},
        {"quote_and_backslash", Quote(R"(a"b\c)"), R"("a\"b\\c")"},
        {"named_controls", Quote("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")"},
        {"other_controls", Quote(std::string("\x00\x01\x1b", 3)), R"("\x00\x01\x1b")"},
        {"del", Quote("\x7f"), R"("\x7f")"},
        {"c1_control", Quote("\xc2\x80"), R"("\u0080")"},
        {"no_break_space_is_not_printable", Quote("\xc2\xa0"), R"("\u00a0")"},
        {"line_separator", Quote("\xe2\x80\xa8"), R"("\u2028")"},
        {"astral_format_char", Quote("\xf3\xa0\x80\x81"), R"("\U000e0001")"},
        {"invalid_bytes", Quote("a\xff\xfe"), R"("a\xff\xfe")"},
        {"truncated_sequence", Quote("\xe4\xb8"), R"("\xe4\xb8")"},
        {"encoded_surrogate", Quote("\xed\xa0\x80"), R"("\xed\xa0\x80")"},
        {"overlong_slash", Quote("\xc0\xaf"), R"("\xc0\xaf")"},
        {"chinese_kept", Quote("部署中"), "\"部署中\""},
        {"emoji_kept", Quote("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\""},
        {"combining_mark_kept", Quote("e\xcc\x81"), "\"e\xcc\x81\""},
        {"replacement_char_kept", Quote("\xef\xbf\xbd"), "\"\xef\xbf\xbd\""},
    });
}

// The decimal exponent picks the notation: from -4 to 5 the number is written plainly, outside
// that range with an exponent of at least two digits. So 100000 (exponent 5) stays as it is,
// 1234567 (exponent 6) becomes 1.234567e+06, and 1e-5 becomes 1e-05. The digits are the fewest
// that still read back as the same double.
TEST(FormatFloatTest, ShortestWithGoExponentRule) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Infinity carries a sign in both directions, +Inf and -Inf, while NaN has none.
    const double inf = std::numeric_limits<double>::infinity();
    checkAll({
        {"million", FormatFloat(1e6), "1e+06"},
        {"seven_digits", FormatFloat(1234567), "1.234567e+06"},
        {"below_million", FormatFloat(100000), "100000"},
        {"port", FormatFloat(8080), "8080"},
        {"fraction", FormatFloat(123456.7), "123456.7"},
        {"half", FormatFloat(0.5), "0.5"},
        {"ten_thousandth", FormatFloat(0.0001), "0.0001"},
        {"hundred_thousandth", FormatFloat(1e-5), "1e-05"},
        {"small_mantissa", FormatFloat(0.000012345), "1.2345e-05"},
        {"zero", FormatFloat(0.0), "0"},
        {"negative_zero", FormatFloat(-0.0), "-0"},
        {"negative", FormatFloat(-2.5), "-2.5"},
        {"big", FormatFloat(1e21), "1e+21"},
        {"three_digit_exponent", FormatFloat(1e100), "1e+100"},
        {"max", FormatFloat(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
        {"denormal", FormatFloat(5e-324), "5e-324"},
        {"one_third", FormatFloat(1.0 / 3), "0.3333333333333333"},
        {"nan", FormatFloat(nan), "NaN"},
        {"plus_inf", FormatFloat(inf), "+Inf"},
        {"minus_inf", FormatFloat(-inf), "-Inf"},
    });
}

TEST(SprintfTest, Verbs) {
    // The keys are given as b, a, c, but %v must print them sorted as a, b, c. The null inside the
    // array shows that nested values follow the same rules, printing <nil>.
    const Value object = Value::parse(R"({"b":"x","a":1.5,"c":[true,null]})");
    // The second text contains a space, so %v prints [a b c], where the border between the
    // elements is lost; %q quotes each element and keeps it visible.
    const std::vector<std::string> texts{"a", "b c"};
    const Error err("boom");
    // A verb that does not fit its argument does not fail but leaves %!verb(type=value) in the
    // text. The held type decides, not the number: Value(5.0) is whole, yet %d gives
    // %!d(float64=5), while the same number held as int64 prints 5. The cast in the null row makes
    // the argument a const char* instead of a nullptr_t.
    checkAll({
        {"s_text", Sprintf("%s|%s", "a", std::string("b")), "a|b"},
        {"d_ints", Sprintf("%d %d %d", 42, -7L, std::size_t{3}), "42 -7 3"},
        {"v_bool", Sprintf("%v %v", true, false), "true false"},
        {"v_float", Sprintf("%v %v", 8080.0, 1e6), "8080 1e+06"},
        {"v_texts", Sprintf("%v", texts), "[a b c]"},
        {"q_texts", Sprintf("%q", texts), R"(["a" "b c"])"},
        {"v_map", Sprintf("%v", object), "map[a:1.5 b:x c:[true <nil>]]"},
        {"v_null", Sprintf("%v", Value()), "<nil>"},
        {"v_duration", Sprintf("%v", 30min), "30m0s"},
        {"s_error", Sprintf("%s / %v", err, err), "boom / boom"},
        {"q_text", Sprintf("%q", "a\"b\n"), R"("a\"b\n")"},
        {"q_value_text", Sprintf("%q", Value("x")), R"("x")"},
        {"percent", Sprintf("100%%"), "100%"},
        {"null_c_string",
         Sprintf("[%s] %T", static_cast<const char*>(nullptr), "x"),
         "[<nil>] string"},
        {"T_scalars", Sprintf("%T %T %T %T", "s", 1, 1.5, true), "string int float64 bool"},
        {"T_values",
         Sprintf("%T %T %T %T %T",
                 Value("s"),
                 Value(2.0),
                 Value(std::int64_t{2}),
                 Value(),
                 Value::array()),
         "string float64 int <nil> []interface {}"},
        {"T_object_and_texts", Sprintf("%T %T", object, texts), "map[string]interface {} []string"},
        {"d_of_whole_value", Sprintf("%d", Value(std::int64_t{5})), "5"},
        {"d_of_float_value", Sprintf("%d", Value(5.0)), "%!d(float64=5)"},
        {"d_of_text", Sprintf("%d", "x"), "%!d(string=x)"},
        {"unknown_verb", Sprintf("%x", 5), "%!x(int=5)"},
    });
}

// Width is a minimum counted in characters, neither bytes nor screen columns. The two Chinese
// characters take six bytes, so counting bytes would add no padding to width 6; the row expects
// four spaces. The quotes added by %q count as well: a quoted single letter is three characters
// and gets two spaces at width 5.
TEST(SprintfTest, WidthCountsCharacters) {
    checkAll({
        {"left", Sprintf("[%-6s]", "ab"), "[ab    ]"},
        {"right", Sprintf("[%6s]", "ab"), "[    ab]"},
        {"left_wide_chars", Sprintf("[%-6s]", "部署"), "[部署    ]"},
        {"too_long_is_kept", Sprintf("[%-2s]", "abcd"), "[abcd]"},
        {"d_width", Sprintf("[%4d]", 7), "[   7]"},
        {"q_width", Sprintf("[%-5q]", "a"), "[\"a\"  ]"},
        {"two_digit_width", Sprintf("%-22s|", "STATUS"), "STATUS                |"},
    });
}

// A wrong number of arguments shows in the text instead of failing. Each verb left without an
// argument gets its own MISSING mark, while surplus arguments are gathered in one group at the
// end, with their types: after "a" is used, 3 and "b" give %!(EXTRA int=3, string=b).
TEST(SprintfTest, MarksMissingAndExtraArguments) {
    checkAll({
        {"missing", Sprintf("%s and %s", "a"), "a and %!s(MISSING)"},
        {"missing_d", Sprintf("%d"), "%!d(MISSING)"},
        {"extra", Sprintf("%s", "a", 3, "b"), "a%!(EXTRA int=3, string=b)"},
        {"no_verb_at_end", Sprintf("50%"), "50%!(NOVERB)"},
        {"no_args_plain", Sprintf("plain"), "plain"},
    });
}

// Payloads are looked up by type, so a struct known only to this file shows that With, Is and As
// are not tied to ready-made kinds such as NotFound.
struct Payload {
    // Tells payloads of the same type apart, so a test can see which one was found.
    int code;
};

TEST(ErrorfTest, WrapKeepsCauseAndPayloadThroughTheChain) {
    const Error root = Error("disk full").With(Payload{7});
    const Error middle = Errorf("failed to save task %s: %w", "abc", root);
    // The second level matters: a lookup that stopped at the direct cause would reach only middle,
    // which was given no payload of its own, and miss the 7 attached to root.
    const Error top = Errorf("failed to create task: %w", middle);

    EXPECT_EQ(top.message(), "failed to create task: failed to save task abc: disk full");
    ASSERT_TRUE(top.Is<Payload>());
    EXPECT_EQ(top.As<Payload>()->code, 7);
    // ASSERT ends the test on a null cause, before the next line dereferences it.
    ASSERT_NE(top.cause(), nullptr);
    EXPECT_EQ(top.cause()->message(), middle.message());
    EXPECT_FALSE(top.Is<NotFound>());
}

// Both wrapped errors appear in the message, but only the first is linked as cause. The payload of
// a is therefore found through e, and the NotFound attached to b is not.
TEST(ErrorfTest, FirstWrappedErrorIsTheCause) {
    const Error a = Error("a").With(Payload{1});
    const Error b = Error("b").With(NotFound{});
    const Error e = Errorf("%w then %w", a, b);
    EXPECT_EQ(e.message(), "a then b");
    EXPECT_EQ(e.As<Payload>()->code, 1);
    EXPECT_FALSE(e.Is<NotFound>());
}

TEST(ErrorfTest, WithoutWrapHasNoCause) {
    // %s prints the inner error's message without linking it, so the payload it carries cannot be
    // reached from the outer error.
    const Error plain = Errorf("bad %v: %s", 3, Error("inner").With(Payload{1}));
    EXPECT_EQ(plain.message(), "bad 3: inner");
    EXPECT_EQ(plain.cause(), nullptr);
    EXPECT_FALSE(plain.Is<Payload>());

    // %w on something that is not an error prints it and keeps no cause.
    const Error odd = Errorf("x: %w", "text");
    EXPECT_EQ(odd.message(), "x: text");
    EXPECT_EQ(odd.cause(), nullptr);
}

TEST(ErrorTest, WrappingTexts) {
    const Error cause = Error("no such file").With(NotFound{});
    const Error wrapped = Error::Wrapping("failed to initialize storage", cause);
    EXPECT_EQ(wrapped.message(), "failed to initialize storage: no such file");
    EXPECT_TRUE(wrapped.Is<NotFound>());

    // Wrap puts the new text in front of the whole message of its cause, so the outermost context
    // reads first and NotFound is now two steps down.
    const Error chained = Error("failed to initialize server").Wrap(wrapped);
    EXPECT_EQ(chained.message(),
              "failed to initialize server: failed to initialize storage: no such file");
    EXPECT_TRUE(chained.Is<NotFound>());

    // A Result built from an Error carries it unchanged.
    const Result<int> result = chained;
    // A Result converts to false when it holds an error; stopping here keeps error() from being
    // called on a successful one.
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is<NotFound>());
}

// Below one second a single unit (ns, µs, ms) is used. From one second on, hours, minutes and
// seconds are written, and once a larger field appears the smaller ones stay even when zero: 60s
// gives 1m0s. Trailing zeros of a fraction are dropped. The min row guards the sign handling,
// because the magnitude 9223372036854775808 is one more than the largest signed 64-bit count and
// cannot be reached by plain negation.
TEST(FormatDurationTest, GoDurationText) {
    checkAll({
        {"zero", FormatDuration(0ns), "0s"},
        {"nanos", FormatDuration(1ns), "1ns"},
        {"micros_fraction", FormatDuration(1500ns), "1.5µs"},
        {"millis", FormatDuration(300ms), "300ms"},
        {"seconds", FormatDuration(30s), "30s"},
        {"seconds_fraction", FormatDuration(1001ms), "1.001s"},
        {"one_minute", FormatDuration(60s), "1m0s"},
        {"minute_and_half", FormatDuration(90s), "1m30s"},
        {"half_hour", FormatDuration(30min), "30m0s"},
        {"hour", FormatDuration(1h), "1h0m0s"},
        {"negative", FormatDuration(-1500ms), "-1.5s"},
        {"max", FormatDuration(std::chrono::nanoseconds::max()), "2562047h47m16.854775807s"},
        {"min", FormatDuration(std::chrono::nanoseconds::min()), "-2562047h47m16.854775808s"},
    });
}

struct DurationCase {
    std::string name;
    std::string text;
    // Not looked at when error is set; those rows pass 0ns as a filler.
    std::chrono::nanoseconds want;
    std::string error; // empty = valid
};

// Holds no state; it ties the parameter type to the TEST_P body and to the instantiation below.
class ParseDurationTest : public testing::TestWithParam<DurationCase> {};

TEST_P(ParseDurationTest, AcceptsOrExplains) {
    const auto& c = GetParam();
    auto got = ParseDuration(c.text);
    if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->count(), c.want.count());
    } else {
        // The streamed count is evaluated only if the assertion fails, which is when a value
        // exists to be read.
        ASSERT_FALSE(got) << got->count();
        EXPECT_EQ(got.error().message(), c.error);
    }
}

// Terms add up and a unit may repeat, so 1h1h is 2h; only zero may go without a unit. A unit name
// runs up to the next digit or point, which is why "1 s" reports the unit " s". The range is
// lopsided: 9223372036854775808ns is refused, yet accepted with a minus. The lambda turns name
// into the test name, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ParseDurationTest,
    testing::Values(
        DurationCase{"millis", "300ms", 300ms, ""},
        DurationCase{"fractional_hours", "1.5h", 90min, ""},
        DurationCase{"compound", "2h45m", 2h + 45min, ""},
        DurationCase{"negative", "-1m", -1min, ""},
        DurationCase{"plus_sign", "+5s", 5s, ""},
        DurationCase{"bare_zero", "0", 0ns, ""},
        DurationCase{"signed_zero", "-0", 0ns, ""},
        DurationCase{"micro_sign", "1µs", 1us, ""},
        DurationCase{"greek_mu", "1\xce\xbcs", 1us, ""},
        DurationCase{"us", "2us", 2us, ""},
        DurationCase{"nanos", "7ns", 7ns, ""},
        DurationCase{"leading_point", ".5s", 500ms, ""},
        DurationCase{"trailing_point", "1.s", 1s, ""},
        DurationCase{"mixed_fraction", "5m0.5s", 5min + 500ms, ""},
        DurationCase{"repeated_unit", "1h1h", 2h, ""},
        DurationCase{"nanosecond_fraction", "3.000000001s", 3s + 1ns, ""},
        DurationCase{"max", "9223372036854775807ns", std::chrono::nanoseconds::max(), ""},
        DurationCase{"min", "-9223372036854775808ns", std::chrono::nanoseconds::min(), ""},
        DurationCase{"letters", "abc", 0ns, R"(time: invalid duration "abc")"},
        DurationCase{"empty", "", 0ns, R"(time: invalid duration "")"},
        DurationCase{"sign_only", "-", 0ns, R"(time: invalid duration "-")"},
        DurationCase{"point_only", ".s", 0ns, R"(time: invalid duration ".s")"},
        DurationCase{"missing_unit", "1", 0ns, R"(time: missing unit in duration "1")"},
        DurationCase{"missing_last_unit", "1h30", 0ns, R"(time: missing unit in duration "1h30")"},
        DurationCase{"unknown_unit", "1x", 0ns, R"(time: unknown unit "x" in duration "1x")"},
        DurationCase{
            "exponent_is_not_a_unit", "1e3s", 0ns, R"(time: unknown unit "e" in duration "1e3s")"},
        DurationCase{"space", "1 s", 0ns, R"(time: unknown unit " s" in duration "1 s")"},
        DurationCase{"overflow",
                     "9223372036854775808ns",
                     0ns,
                     R"(time: invalid duration "9223372036854775808ns")"},
        DurationCase{"overflow_hours", "2562048h", 0ns, R"(time: invalid duration "2562048h")"}),
    [](const auto& param) { return param.param.name; });

TEST(DurationTest, FormatThenParseGivesTheSameDuration) {
    // The explicit element type converts the mixed units to nanoseconds. The last value covers
    // hours past a day and a sign that applies to all fields: it is written as -25h0m0.001s, so
    // the parser must negate the whole sum, not just the hours.
    for (const std::chrono::nanoseconds d : std::initializer_list<std::chrono::nanoseconds>{
             0ns, 1ns, 1500ns, 300ms, 90s, 1h + 2min + 3s + 4ns, -(25h + 1ms)}) {
        auto back = ParseDuration(FormatDuration(d));
        ASSERT_TRUE(back) << FormatDuration(d);
        EXPECT_EQ(back->count(), d.count()) << FormatDuration(d);
    }
}

} // namespace
} // namespace dorvane::base
