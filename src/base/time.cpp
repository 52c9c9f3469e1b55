/*
 * Converts between instants, wall-clock fields and text. An instant is held as Unix seconds plus
 * nanoseconds, with a UTC offset beside it that changes how it is shown but not which moment it
 * is. Formatting goes through one helper that adds the offset and splits the result into calendar
 * fields, which are then written as padded numbers. Parsing runs the other way: it reads the
 * fields, checks them and subtracts the offset. Offsets for local time come from the system's time
 * zone rules.
 */
#include "base/time.hpp"

#include "base/format.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <limits>

namespace dorvane::base {

namespace {

// Looks the offset up for the given instant and not for today, so summer and winter times of one
// zone can differ. A failed lookup counts as UTC.
std::int32_t localOffset(std::int64_t unixSeconds) {
    const auto t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) {
        return 0;
    }
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

struct Civil {
    int year, month, day, hour, minute, second;
};

Civil civil(const Time& t) {
    using namespace std::chrono;
    // With the offset added, plain UTC calendar arithmetic yields the local wall clock.
    const std::int64_t local = t.unixSeconds + t.offset;
    std::int64_t days = local / 86400;
    std::int64_t rest = local % 86400;
    // Division truncates toward zero, so instants before 1970 need rounding down to the day: -1
    // gives day 0, rest -1, which becomes day -1, rest 86399, or 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    return {static_cast<int>(ymd.year()),
            static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())),
            static_cast<int>(rest / 3600),
            static_cast<int>(rest / 60 % 60),
            static_cast<int>(rest % 60)};
}

// The width counts digits without the sign, so -5 at width 2 becomes "-05". A longer number is
// written in full, not cut.
void appendPadded(std::string& out, std::int64_t value, int width) {
    // Digits into a buffer on the stack: this runs seven times per time stamp.
    std::array<char, 24> digits{};
    // Negating in unsigned arithmetic also works for the smallest int64, whose positive
    // counterpart does not fit the signed type.
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), magnitude).ptr;
    const auto count = static_cast<std::size_t>(end - digits.data());
    if (value < 0) {
        out += '-';
    }
    if (count < static_cast<std::size_t>(width)) {
        out.append(static_cast<std::size_t>(width) - count, '0');
    }
    out.append(digits.data(), count);
}

void appendOffset(std::string& out, std::int32_t offset, bool colon) {
    out += offset < 0 ? '-' : '+';
    // The sign is already written, so hours and minutes are taken from the magnitude: -12600 gives
    // "-03:30", or "-0330" without the colon.
    const std::int32_t abs = offset < 0 ? -offset : offset;
    appendPadded(out, abs / 3600, 2);
    if (colon) {
        out += ':';
    }
    appendPadded(out, abs / 60 % 60, 2);
}

std::string rfc3339(const Time& t, bool withNanos) {
    const Civil c = civil(t);
    std::string out;
    // Room for the longest usual form, 35 characters with nine fraction digits and a numeric
    // offset.
    out.reserve(36);
    appendPadded(out, c.year, 4);
    out += '-';
    appendPadded(out, c.month, 2);
    out += '-';
    appendPadded(out, c.day, 2);
    out += 'T';
    appendPadded(out, c.hour, 2);
    out += ':';
    appendPadded(out, c.minute, 2);
    out += ':';
    appendPadded(out, c.second, 2);
    if (withNanos && t.nanos != 0) {
        std::string frac;
        // Padding to nine digits before trimming keeps the leading zeros that give the fraction
        // its scale: 50'000'000 becomes "050000000", then "05".
        appendPadded(frac, t.nanos, 9);
        while (!frac.empty() && frac.back() == '0') {
            frac.pop_back();
        }
        out += '.';
        out += frac;
    }
    if (t.offset == 0) {
        out += 'Z';
    } else {
        appendOffset(out, t.offset, true);
    }
    return out;
}

} // namespace

Time Time::Now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return FromUnix(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec));
}

// The nanoseconds are stored as given, so the caller must pass 0 to 999'999'999.
Time Time::FromUnix(std::int64_t seconds, std::int32_t nanosPart) {
    return Time{seconds, nanosPart, localOffset(seconds)};
}

Time Time::Local() const {
    // The "never set" time keeps its stored offset, so it is not printed with a shifted local
    // date.
    if (IsZero()) {
        return *this;
    }
    Time t = *this;
    t.offset = localOffset(unixSeconds);
    return t;
}

Time Time::UTC() const {
    Time t = *this;
    t.offset = 0;
    return t;
}

std::int64_t Time::UnixNanos() const {
    // One second below the largest whole second that fits, so that adding `nanos` after the
    // multiplication cannot overflow. The zero time lies below -kMax and gives the smallest int64.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (unixSeconds > kMax) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (unixSeconds < -kMax) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return unixSeconds * 1'000'000'000 + nanos;
}

Time Time::Add(std::chrono::nanoseconds d) const {
    Time t = *this;
    // The remainder has the sign of `d`, so the sum lies between -999'999'999 and 1'999'999'998
    // and a single carry or borrow is enough. Adding -500 ms to 200'000'000 ns gives -300'000'000,
    // which becomes 700'000'000 with one second less.
    const std::int64_t total = static_cast<std::int64_t>(nanos) + d.count() % 1'000'000'000;
    t.unixSeconds += d.count() / 1'000'000'000;
    std::int64_t n = total;
    if (n < 0) {
        n += 1'000'000'000;
        --t.unixSeconds;
    } else if (n >= 1'000'000'000) {
        n -= 1'000'000'000;
        ++t.unixSeconds;
    }
    t.nanos = static_cast<std::int32_t>(n);
    return t;
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
    // The nanosecond difference may be negative and then borrows from the seconds: 5.1 s minus 3.9
    // s is 2 s - 0.8 s = 1.2 s. Offsets play no part.
    return std::chrono::nanoseconds{(unixSeconds - earlier.unixSeconds) * 1'000'000'000 +
                                    (nanos - earlier.nanos)};
}

std::string FormatRFC3339Nano(const Time& t) {
    return rfc3339(t, true);
}

std::string FormatRFC3339(const Time& t) {
    return rfc3339(t, false);
}

std::string FormatTime(const Time& t, std::string_view pattern) {
    const Civil c = civil(t);
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A lone percent sign at the end of the pattern has no directive after it and is copied.
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        switch (pattern[++i]) {
        case 'Y':
            appendPadded(out, c.year, 4);
            break;
        case 'm':
            appendPadded(out, c.month, 2);
            break;
        case 'd':
            appendPadded(out, c.day, 2);
            break;
        case 'H':
            appendPadded(out, c.hour, 2);
            break;
        case 'M':
            appendPadded(out, c.minute, 2);
            break;
        case 'S':
            appendPadded(out, c.second, 2);
            break;
        case 'L':
            // Cuts off rather than rounds, so 999'999'999 ns prints as 999 and cannot spill into
            // the next second.
            appendPadded(out, t.nanos / 1'000'000, 3);
            break;
        case 'z':
            appendOffset(out, t.offset, false);
            break;
        case '%':
            out += '%';
            break;
        default:
            // An unknown directive comes out unchanged, percent sign included.
            out += '%';
            out += pattern[i];
        }
    }
    return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
    auto fail = [&] {
        return Errorf("parsing time %q as \"2006-01-02T15:04:05Z07:00\": invalid format", text);
    };
    std::size_t pos = 0;
    // Reads exactly `digits` ASCII digits. `pos` and `out` change only on success.
    auto number = [&](int digits, int& out) {
        if (pos + static_cast<std::size_t>(digits) > text.size()) {
            return false;
        }
        int v = 0;
        for (int k = 0; k < digits; ++k) {
            const char ch = text[pos + static_cast<std::size_t>(k)];
            if (ch < '0' || ch > '9') {
                return false;
            }
            v = v * 10 + (ch - '0');
        }
        pos += static_cast<std::size_t>(digits);
        out = v;
        return true;
    };
    // Leaves `pos` alone on a mismatch, which lets callers try one character after another, as
    // with 'T' and 't'.
    auto expect = [&](char ch) {
        if (pos < text.size() && text[pos] == ch) {
            ++pos;
            return true;
        }
        return false;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!number(4, year) || !expect('-') || !number(2, month) || !expect('-') || !number(2, day)) {
        return fail();
    }
    if (!(expect('T') || expect('t'))) {
        return fail();
    }
    if (!number(2, hour) || !expect(':') || !number(2, minute) || !expect(':') ||
        !number(2, second)) {
        return fail();
    }
    std::int32_t nanosPart = 0;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        int digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the ninth are consumed but dropped, so finer fractions are truncated to
            // nanoseconds.
            if (digits < 9) {
                nanosPart = nanosPart * 10 + (text[pos] - '0');
            }
            ++digits;
            ++pos;
        }
        if (digits == 0) {
            return fail();
        }
        // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten
        // eight times to 500'000'000.
        for (int k = digits; k < 9; ++k) {
            nanosPart *= 10;
        }
    }
    std::int32_t offset = 0;
    if (expect('Z') || expect('z')) {
        offset = 0;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const bool neg = text[pos] == '-';
        ++pos;
        int oh = 0, om = 0;
        if (!number(2, oh) || !expect(':') || !number(2, om) || oh > 23 || om > 59) {
            return fail();
        }
        offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    } else {
        return fail();
    }
    // Anything left after the offset, even a space, makes the text invalid.
    if (pos != text.size()) {
        return fail();
    }
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year{year},
                             std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    // Well-formed text can still name no real moment: ok() rejects February 30, and a leap second
    // written as 60 is refused too.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
        return Errorf("parsing time %q: value out of range", text);
    }
    const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
    const std::int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
    // The fields are local time, so the offset is subtracted to get the instant:
    // 1970-01-01T08:00:00+08:00 gives 28800 - 28800 = 0.
    return Time{local - offset, nanosPart, offset};
}

} // namespace dorvane::base
