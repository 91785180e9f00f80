#pragma once

// The shortest decimal digits that read back as a double, and where its decimal point goes:
// the one breakdown behind each way a double is written as text.

#include <string>

namespace lt::json {

struct ShortestDigits {
    bool negative = false;
    std::string digits;  // at least one, the first not 0 unless the value is zero
    int point = 0;       // the decimal point stands after this many digits (may be <= 0)
};

/// `value` must be finite.
ShortestDigits shortest_digits(double value);

}  // namespace lt::json
