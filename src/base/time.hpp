#pragma once

// Points in time with the UTC offset they were taken or written in, as the
// system's records carry them. The zero value is 0001-01-01T00:00:00Z, the
// "never set" time.

#include "base/error.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorvane::base {

struct Time {
    static constexpr std::int64_t kZeroUnix = -62135596800; // 0001-01-01T00:00:00Z

    std::int64_t unixSeconds = kZeroUnix;
    std::int32_t nanos = 0;  // 0 .. 999'999'999
    std::int32_t offset = 0; // seconds east of UTC, used when printing

    // The current time in the local time zone.
    static Time Now();
    // A Unix instant shown in the local time zone.
    static Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0);

    bool IsZero() const { return unixSeconds == kZeroUnix && nanos == 0; }
    // The same instant shown in the local time zone.
    Time Local() const;
    // The same instant shown in UTC.
    Time UTC() const;

    // Nanoseconds since the Unix epoch (saturates far outside 1678..2262).
    std::int64_t UnixNanos() const;

    Time Add(std::chrono::nanoseconds d) const;
    std::chrono::nanoseconds Sub(const Time& earlier) const;

    // Instants compare by the moment they denote, whatever their offsets.
    friend bool operator==(const Time& a, const Time& b) {
        return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos;
    }
    friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
        if (auto c = a.unixSeconds <=> b.unixSeconds; c != 0) {
            return c;
        }
        return a.nanos <=> b.nanos;
    }
};

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped and the
// fraction left out when zero: 2024-01-31T13:05:09.5+08:00, 2024-01-31T05:05:09Z.
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 to the second: 2024-01-31T13:05:09+08:00.
std::string FormatRFC3339(const Time& t);

// Formats the wall clock of `t` in its own offset. Directives: %Y year, %m month,
// %d day, %H hour, %M minute, %S second, %L milliseconds (3 digits),
// %z offset as +hhmm, %% percent; other characters are copied.
std::string FormatTime(const Time& t, std::string_view pattern);

// Parses RFC 3339 text, with or without a fraction, "Z" or a numeric offset.
Result<Time> ParseRFC3339(std::string_view text);

} // namespace dorvane::base
