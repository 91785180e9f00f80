/*
 * Converts between Unix seconds and RFC 3339 text. Reading walks a Cursor over the text field by
 * field and reports the first malformed or out-of-range part by name; only then does it check the
 * day against the month's length and turn the civil date into days since the epoch. Writing shifts
 * the instant by its offset, splits it back into a date and a time of day, and appends fixed-width
 * digits. The two date helpers are inverses over the proleptic Gregorian calendar, computed in
 * 400-year eras of 146097 days so that negative days floor correctly.
 */
#include "core/time.h"

#include <cstdlib>

namespace lt {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March so the leap day falls last; for the first day of the epoch
    // year, y drops by one, era is 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
    // 719468 = 0.
    y -= m <= 2;
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 1 March of year 0, reversing the final subtraction in days_from_civil.
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    // Taking out the leap days counted so far lets a plain division by 365 give the year within
    // the era.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so mp 10 and 11 are January and February of the next year,
    // which the following line adds.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool is_leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

tl::unexpected<Error> component(std::string_view name) {
    return fail("time", "the '" + std::string(name) + "' component could not be parsed");
}

tl::unexpected<Error> literal() {
    return fail("time", "a character literal was not valid");
}

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    // Exactly n ASCII digits.
    bool digits(std::size_t n, unsigned& out) {
        // Fails when fewer than n bytes remain or any of them is not a digit; pos_ and out change
        // only on success.
        if (s_.size() - pos_ < n)
            return false;
        unsigned v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = s_[pos_ + i];
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        pos_ += n;
        out = v;
        return true;
    }
    bool take(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Returns -1 at the end of the text, so comparisons against digits or sign characters find no
    // match.
    int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
    void skip() { ++pos_; }
    bool done() const { return pos_ == s_.size(); }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// Writes exactly width digits, zero-padded on the left; digits of v beyond the width are dropped,
// and the width must fit the 16-byte buffer.
void append_digits(std::string& out, unsigned v, int width) {
    char buf[16];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

Time Time::from_system(std::chrono::system_clock::time_point t, std::int32_t offset) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // C++ division truncates toward zero, so for -1 ns secs is 0 and rem is -1; the adjustment
    // makes them -1 and 999999999, keeping nanoseconds in range.
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        --secs;
    }
    return Time{secs, static_cast<std::uint32_t>(rem), offset};
}

std::chrono::system_clock::time_point Time::to_system() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanoseconds)));
}

Result<Time> read_rfc3339(std::string_view text) {
    Cursor c(text);
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!c.digits(4, year))
        return component("year");
    if (!c.take('-'))
        return literal();
    if (!c.digits(2, month) || month < 1 || month > 12)
        return component("month");
    if (!c.take('-'))
        return literal();
    if (!c.digits(2, day) || day < 1 || day > 31)
        return component("day");
    // The separator may be any single byte, so the code only checks that one is present before
    // skipping it.
    if (c.done())
        return component("separator");
    c.skip();
    if (!c.digits(2, hour) || hour > 23)
        return component("hour");
    if (!c.take(':'))
        return literal();
    if (!c.digits(2, minute) || minute > 59)
        return component("minute");
    if (!c.take(':'))
        return literal();
    // 60 is let through here and kept only at a real leap-second position below.
    if (!c.digits(2, second) || second > 60)
        return component("second");
    std::uint32_t nanos = 0;
    if (c.take('.')) {
        int d = c.peek();
        if (d < '0' || d > '9')
            return component("subsecond");
        // Each digit is worth a tenth of the one before: .5 adds 500000000. After nine digits the
        // scale is 0, so further digits are consumed but add nothing.
        std::uint32_t scale = 100'000'000;
        while ((d = c.peek()) >= '0' && d <= '9') {
            nanos += static_cast<std::uint32_t>(d - '0') * scale;
            scale /= 10;
            c.skip();
        }
    }
    std::int32_t offset = 0;
    if (!c.take('Z') && !c.take('z')) {
        int sign = c.peek();
        // With neither Z nor a sign, the failure is reported as the offset hour.
        if (sign != '+' && sign != '-')
            return component("offset hour");
        c.skip();
        unsigned oh = 0, om = 0;
        if (!c.digits(2, oh) || oh > 23)
            return component("offset hour");
        if (!c.take(':'))
            return literal();
        if (!c.digits(2, om) || om > 59)
            return component("offset minute");
        // For -05:30, 5 * 3600 + 30 * 60 = 19800 becomes -19800 seconds.
        offset = static_cast<std::int32_t>(oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
    }
    if (!c.done())
        return fail("time", "unexpected trailing characters; the end of input was expected");
    // The day was only checked against 31 above; now a 30th of February, or a 29th outside a leap
    // year, is rejected.
    if (day > days_in_month(year, month))
        return component("day");
    // Local seconds as if the wall time were UTC; subtracting the offset gives the instant.
    std::int64_t local = days_from_civil(year, month, day) * 86400 + std::int64_t{hour} * 3600 +
                         std::int64_t{minute} * 60;
    if (second == 60) {
        // Only a real leap second position: 23:59:60 UTC on the last day of a month.
        std::int64_t utc = local + 59 - offset;
        std::int64_t utc_days = utc >= 0 ? utc / 86400 : (utc - 86399) / 86400;
        std::int64_t tod = utc - utc_days * 86400;
        std::int64_t y = 0;
        unsigned m = 0, d = 0;
        civil_from_days(utc_days, y, m, d);
        // 18:59:60-05:00 on a month's last day maps to 23:59:59 UTC on that day and passes; any
        // other time of day or day of the month fails.
        if (tod != 86399 || d != days_in_month(y, m))
            return component("second");
        // The leap second reads as the last nanosecond of :59, so the instant stays within the
        // same UTC day.
        return Time{utc, 999'999'999, offset};
    }
    return Time{local + second - offset, nanos, offset};
}

Result<void> write_rfc3339(std::string& out, const Time& t) {
    std::int64_t local = t.unix_seconds + t.offset_seconds;
    // Floor division, so a local time of -1 falls on day -1 with tod 86399, which is 23:59:59.
    std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    std::int64_t tod = local - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    auto cannot = [](std::string_view name) {
        return fail("time", "The " + std::string(name) +
                                " component cannot be formatted into the requested format.");
    };
    // The year checked is that of the local date, so an offset can push an instant near either end
    // of the range out of it.
    if (year < 0 || year > 9999)
        return cannot("year");
    if (std::abs(t.offset_seconds) / 3600 > 23)
        return cannot("offset_hour");
    // RFC 3339 offsets carry only hours and minutes.
    if (t.offset_seconds % 60 != 0)
        return cannot("offset_second");
    append_digits(out, static_cast<unsigned>(year), 4);
    out += '-';
    append_digits(out, month, 2);
    out += '-';
    append_digits(out, day, 2);
    out += 'T';
    append_digits(out, static_cast<unsigned>(tod / 3600), 2);
    out += ':';
    append_digits(out, static_cast<unsigned>(tod / 60 % 60), 2);
    out += ':';
    append_digits(out, static_cast<unsigned>(tod % 60), 2);
    if (t.nanoseconds != 0) {
        std::string frac;
        append_digits(frac, t.nanoseconds, 9);
        while (frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    if (t.offset_seconds == 0) {
        out += 'Z';
    } else {
        int abs = std::abs(t.offset_seconds);
        out += t.offset_seconds < 0 ? '-' : '+';
        append_digits(out, static_cast<unsigned>(abs / 3600), 2);
        out += ':';
        append_digits(out, static_cast<unsigned>(abs / 60 % 60), 2);
    }
    return {};
}

Result<std::string> to_rfc3339(const Time& t) {
    std::string out;
    // 35 fits the longest form: 19 characters of date and time, 10 for a nine-digit fraction and 6
    // for the offset.
    out.reserve(35);
    LT_TRY(write_rfc3339(out, t));
    return out;
}

}  // namespace lt
