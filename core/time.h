#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lt {

/// A point in time together with the UTC offset it was given, so that a time read from RFC 3339
/// text is written back with the same offset.
struct Time {
    std::int64_t unix_seconds = 0;  // UTC
    std::uint32_t nanoseconds = 0;  // 0 to 999999999
    std::int32_t offset_seconds = 0;

    static Time from_system(std::chrono::system_clock::time_point t, std::int32_t offset = 0);
    std::chrono::system_clock::time_point to_system() const;

    /// Same field values (instant and offset).
    bool operator==(const Time&) const = default;
};

/// Reads a full RFC 3339 date-time: YYYY-MM-DD, one separator byte of any kind (normally T),
/// hh:mm:ss, optional fraction (digits beyond nanoseconds dropped), then Z (either case) or
/// +hh:mm / -hh:mm. A leap second (23:59:60 in UTC on the last day of a month) reads as
/// 23:59:59.999999999. Fails with {"time", "the '{component}' component could not be parsed"},
/// "a character literal was not valid" for a missing '-' or ':', or "unexpected trailing
/// characters; the end of input was expected".
[[nodiscard]] Result<Time> read_rfc3339(std::string_view text);

/// Appends the RFC 3339 form: nanoseconds only when not zero, trailing zeros removed; Z for a
/// zero offset. Fails with {"time", "The {} component cannot be formatted into the requested
/// format."} for a year outside 0 to 9999 (year), an offset beyond 23 hours (offset_hour) or
/// one with seconds (offset_second).
[[nodiscard]] Result<void> write_rfc3339(std::string& out, const Time& t);
[[nodiscard]] Result<std::string> to_rfc3339(const Time& t);

}  // namespace lt
