#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lt {

/// A UUID held as its 16 bytes; equal UUIDs compare equal whatever text they came from.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    /// A version 7 UUID: 48 bits of Unix milliseconds of `now`, then random bits.
    static Uuid v7(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    /// The same from given random bytes (tests).
    static Uuid v7(std::chrono::system_clock::time_point now,
                   const std::array<std::uint8_t, 10>& random);

    /// 36 characters: lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 joined by hyphens.
    std::string to_string() const;
    int version() const { return bytes[6] >> 4; }

    auto operator<=>(const Uuid&) const = default;
};

/// Reads the text forms of a UUID, hexadecimal digits in either case: 32 digits; 36 characters
/// with hyphens after the 8th, 12th, 16th and 20th digit; that form in braces; that form after
/// "urn:uuid:" (the prefix in any case). Fails with {"uuid", "UUID parsing failed: {reason}"}.
[[nodiscard]] Result<Uuid> read_uuid_text(std::string_view text);

}  // namespace lt
