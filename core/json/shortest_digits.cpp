/*
 * Splits a finite double into its sign, its shortest round-tripping digits and the position of its
 * decimal point, by printing it in scientific form with to_chars and taking that text apart.
 */
#include "core/json/shortest_digits.h"

#include <charconv>
#include <string_view>

namespace lt::json {

ShortestDigits shortest_digits(double value) {
    ShortestDigits out;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    out.negative = sci[0] == '-';
    if (out.negative)
        sci.remove_prefix(1);
    auto e = sci.find('e');
    for (char c : sci.substr(0, e))
        if (c != '.')
            out.digits.push_back(c);
    int exponent = 0;
    auto exp_text = sci.substr(e + 1);
    if (exp_text[0] == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // Scientific form puts one digit before the point. For example, 1.25e+02 gives digits 125 and
    // point 3, and 5e-03 gives point -2.
    out.point = exponent + 1;
    return out;
}

}  // namespace lt::json
