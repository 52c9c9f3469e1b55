/*
 * Checks a time value made of Unix seconds, nanoseconds and a UTC offset in seconds: how it is
 * written as RFC 3339, read back, shifted and formatted by directives. The tests build most times
 * from the one constant below, so expected texts differ only by fraction and offset. Parsing and
 * formatting are tested apart against fixed texts, then together in a round trip. The last test
 * depends on the process-wide TZ setting, which its fixture changes and puts back.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace dorvane::base {
namespace {

using namespace std::chrono_literals;

// 2024-01-31T05:05:09Z
constexpr std::int64_t kSample = 1706677509;

TEST(FormatRFC3339NanoTest, TrimsFractionAndWritesOffset) {
    struct Case {
        std::string name;
        Time t;
        std::string want;
    };
    // The seconds count the instant in UTC and the offset only shifts what is written: 05:05:09
    // with 8 * 3600 becomes 13:05:09+08:00. Trailing zeros of the fraction go but leading ones
    // stay, so 1'000 ns is .000001. Nanoseconds count forward even before 1970, so {-1,
    // 999'999'999} is one nanosecond before the epoch.
    const std::vector<Case> cases{
        {"utc_no_fraction", Time{kSample, 0, 0}, "2024-01-31T05:05:09Z"},
        {"half_second_east", Time{kSample, 500'000'000, 8 * 3600}, "2024-01-31T13:05:09.5+08:00"},
        {"all_nine_digits", Time{kSample, 123'456'789, 0}, "2024-01-31T05:05:09.123456789Z"},
        {"leading_zeros_kept", Time{kSample, 1'000, 0}, "2024-01-31T05:05:09.000001Z"},
        {"west_half_hour", Time{kSample, 0, -(4 * 3600 + 1800)}, "2024-01-31T00:35:09-04:30"},
        {"date_changes_with_offset",
         Time{kSample - 6 * 3600, 0, -3600},
         "2024-01-30T22:05:09-01:00"},
        {"zero_time", Time{}, "0001-01-01T00:00:00Z"},
        {"epoch", Time{0, 0, 0}, "1970-01-01T00:00:00Z"},
        {"before_epoch", Time{-1, 999'999'999, 0}, "1969-12-31T23:59:59.999999999Z"},
        {"leap_day", Time{1709164800, 0, 0}, "2024-02-29T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatRFC3339Nano(c.t), c.want) << c.name;
    }
    // The fraction is cut, not rounded: half a second past 06:05:09 still prints 06:05:09.
    EXPECT_EQ(FormatRFC3339(Time{kSample, 500'000'000, 3600}), "2024-01-31T06:05:09+01:00");
}

struct ParseCase {
    std::string name;
    std::string text;
    std::optional<Time> want; // nullopt = rejected
};

class ParseRFC3339Test : public testing::TestWithParam<ParseCase> {};

// A rejected text must come back quoted at the start of the error. The rest of the message is left
// open, so its wording can change without breaking the cases.
TEST_P(ParseRFC3339Test, AcceptsOrRejects) {
    const auto& c = GetParam();
    auto got = ParseRFC3339(c.text);
    if (!c.want) {
        ASSERT_FALSE(got) << FormatRFC3339Nano(*got);
        EXPECT_TRUE(got.error().message().starts_with("parsing time \"" + c.text + "\""))
            << got.error().message();
        return;
    }
    ASSERT_TRUE(got) << got.error().message();
    // The fields are compared one by one because == on Time looks at the instant alone and would
    // let a wrong offset pass.
    EXPECT_EQ(got->unixSeconds, c.want->unixSeconds);
    EXPECT_EQ(got->nanos, c.want->nanos);
    EXPECT_EQ(got->offset, c.want->offset);
}

// Local time minus offset gives the stored seconds: 13:05:09 with +08:00 (28800 s) is 05:05:09
// UTC, which is kSample. A tenth fraction digit is dropped, so .1234567899 gives 123'456'789 ns
// and not 123'456'790. The names become part of the test names, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ParseRFC3339Test,
    testing::Values(ParseCase{"utc", "2024-01-31T05:05:09Z", Time{kSample, 0, 0}},
                    ParseCase{"fraction_and_offset",
                              "2024-01-31T13:05:09.5+08:00",
                              Time{kSample, 500'000'000, 28800}},
                    ParseCase{
                        "negative_offset", "2024-01-31T00:35:09-04:30", Time{kSample, 0, -16200}},
                    ParseCase{"nanoseconds", "2024-01-31T05:05:09.000000001Z", Time{kSample, 1, 0}},
                    ParseCase{"beyond_nanoseconds_truncated",
                              "2024-01-31T05:05:09.1234567899Z",
                              Time{kSample, 123'456'789, 0}},
                    ParseCase{"zero_time", "0001-01-01T00:00:00Z", Time{}},
                    ParseCase{"lower_case_t_and_z", "2024-01-31t05:05:09z", Time{kSample, 0, 0}},
                    ParseCase{"space_separator", "2024-01-31 05:05:09Z", std::nullopt},
                    ParseCase{"no_offset", "2024-01-31T05:05:09", std::nullopt},
                    ParseCase{"offset_without_colon", "2024-01-31T05:05:09+0800", std::nullopt},
                    ParseCase{"empty_fraction", "2024-01-31T05:05:09.Z", std::nullopt},
                    ParseCase{"trailing_junk", "2024-01-31T05:05:09Zjunk", std::nullopt},
                    ParseCase{"date_only", "2024-01-31", std::nullopt},
                    ParseCase{"empty", "", std::nullopt},
                    ParseCase{"february_30", "2024-02-30T05:05:09Z", std::nullopt},
                    ParseCase{"hour_24", "2024-01-31T24:00:00Z", std::nullopt},
                    ParseCase{"second_60", "2024-01-31T05:05:60Z", std::nullopt},
                    ParseCase{"offset_hour_24", "2024-01-31T05:05:09+24:00", std::nullopt}),
    [](const auto& param) { return param.param.name; });

TEST(TimeTest, RoundTripKeepsOffsetAndInstant) {
    // The last text is the latest instant that fits a signed 64-bit count of nanoseconds since
    // 1970.
    for (const char* text : {"2024-01-31T13:05:09.5+08:00",
                             "1999-12-31T23:59:59.999999999-09:30",
                             "0001-01-01T00:00:00Z",
                             "2262-04-11T23:47:16.854775807Z"}) {
        auto t = ParseRFC3339(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(FormatRFC3339Nano(*t), text);
    }
    auto east = ParseRFC3339("2024-01-31T13:05:09+08:00");
    auto utc = ParseRFC3339("2024-01-31T05:05:09Z");
    ASSERT_TRUE(east && utc);
    EXPECT_EQ(*east, *utc); // same instant, different offsets
    EXPECT_EQ(FormatRFC3339Nano(east->UTC()), "2024-01-31T05:05:09Z");
}

TEST(TimeTest, ArithmeticAcrossSecondBoundaries) {
    const Time t{kSample, 900'000'000, 0};
    // Both sums cross a second: 9.9 s + 0.2 s carries to 10.1 s, and 9.9 s - 1.95 s borrows to
    // give 7.95 s.
    EXPECT_EQ(FormatRFC3339Nano(t.Add(200ms)), "2024-01-31T05:05:10.1Z");
    EXPECT_EQ(FormatRFC3339Nano(t.Add(-1s - 950ms)), "2024-01-31T05:05:07.95Z");
    EXPECT_EQ(t.Add(90s).Sub(t), 90s);
    EXPECT_EQ(Time{}.Sub(Time{}), 0ns);
    EXPECT_EQ(t.UnixNanos(), kSample * 1'000'000'000 + 900'000'000);
    EXPECT_LT(t, t.Add(1ns));
    EXPECT_TRUE(Time{}.IsZero());
    EXPECT_FALSE(t.IsZero());
}

TEST(FormatTimeTest, Directives) {
    const Time t{kSample, 7'000'000, 8 * 3600};
    // %L pads milliseconds to three digits (7'000'000 ns is 007), and %z has no colon, unlike the
    // RFC 3339 offset. An unknown directive such as %Q and a lone % at the end are copied as they
    // stand.
    EXPECT_EQ(FormatTime(t, "%Y-%m-%d %H:%M:%S.%L %z %% %Q"), "2024-01-31 13:05:09.007 +0800 % %Q");
    EXPECT_EQ(FormatTime(Time{kSample, 0, -(5 * 3600 + 1800)}, "%H:%M %z"), "23:35 -0530");
    EXPECT_EQ(FormatTime(t, "100%"), "100%");
}

// Sets TZ for the test and restores the zone of the test main (UTC) after it.
class LocalZone : public testing::Test {
protected:
    // tzset makes the C library read TZ again; setting the variable alone need not change the zone
    // in use.
    void SetUp() override {
        ::setenv("TZ", "Asia/Shanghai", 1);
        ::tzset();
    }
    void TearDown() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

TEST_F(LocalZone, NowAndFromUnixCarryTheLocalOffset) {
    const Time now = Time::Now();
    // A fixed offset can be expected at whatever date the test runs because Shanghai has no
    // daylight saving time.
    EXPECT_EQ(now.offset, 8 * 3600);
    EXPECT_TRUE(FormatRFC3339Nano(now).ends_with("+08:00")) << FormatRFC3339Nano(now);

    const Time sample = Time::FromUnix(kSample, 5);
    EXPECT_EQ(FormatRFC3339Nano(sample), "2024-01-31T13:05:09.000000005+08:00");
    EXPECT_EQ(FormatRFC3339Nano(Time{kSample, 0, 0}.Local()), "2024-01-31T13:05:09+08:00");
    // The zero time stays the "never set" time, written in UTC.
    EXPECT_EQ(FormatRFC3339Nano(Time{}.Local()), "0001-01-01T00:00:00Z");
}

} // namespace
} // namespace dorvane::base
