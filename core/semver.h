#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lt {

/// A semantic version (major.minor.patch, optional pre-release and build parts).
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    ///< pre-release identifiers, dot-separated; empty for a release
    std::string build;  ///< build metadata; ignored in comparisons

    /// Fails with "bad_version" and what is wrong.
    static Result<SemVer> parse(std::string_view text);
    std::string to_string() const;
    /// Precedence order: build metadata does not count.
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace lt
