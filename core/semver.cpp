/*
 * Parses, prints and orders semantic versions. parse peels the text from the right: build metadata
 * after the first '+', then the pre-release after the first '-' of what remains, then exactly
 * three dot-separated numbers. Every failure returns a "bad_version" Error quoting the text.
 * operator<=> compares the three numbers, then the pre-release identifiers, and never reads build.
 */
#include "core/semver.h"

#include <tuple>
#include <vector>

#include "core/ascii.h"
#include "core/text.h"

namespace lt {

namespace {

bool is_identifier_chars(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!(is_ascii_alnum(c) || c == '-'))
            return false;
    return true;
}

std::string quoted(std::string_view text) {
    return "`" + std::string(text) + "`";
}

Result<std::uint64_t> number(std::string_view s, std::string_view what) {
    // Leading zeros are refused, so "01" fails while "0" passes. At most 19 digits are taken, and
    // any 19-digit number is below 2^64, so the loop below cannot overflow.
    if (!is_ascii_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19)
        return fail("bad_version", "invalid " + std::string(what) + " number " + quoted(s));
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

// Empty pieces are kept: splitting "1..2" on '.' gives "1", "", "2", and an empty input gives one
// empty piece. Callers then refuse these as identifiers or numbers.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto end = s.find(sep, start);
        out.push_back(s.substr(start, end == std::string_view::npos ? s.npos : end - start));
        if (end == std::string_view::npos)
            return out;
        start = end + 1;
    }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    // The '+' is split off first because build metadata may contain '-', which would otherwise be
    // taken for the start of a pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        // An empty build after '+' splits into one empty piece and fails, so "1.2.3+" is refused.
        for (auto part : split(v.build, '.'))
            if (!is_identifier_chars(part))
                return fail("bad_version", "invalid build metadata in " + quoted(text));
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        for (auto part : split(v.pre, '.'))
            if (!is_identifier_chars(part) ||
                (is_ascii_digits(part) && part.size() > 1 && part[0] == '0'))
                return fail("bad_version", "invalid pre-release in " + quoted(text));
    }
    auto parts = split(core, '.');
    if (parts.size() != 3)
        return fail("bad_version", quoted(text) + " is not major.minor.patch");
    LT_ASSIGN_OR_RETURN(v.major, number(parts[0], "major"));
    LT_ASSIGN_OR_RETURN(v.minor, number(parts[1], "minor"));
    LT_ASSIGN_OR_RETURN(v.patch, number(parts[2], "patch"));
    return v;
}

std::string SemVer::to_string() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty())
        s += "-" + pre;
    if (!build.empty())
        s += "+" + build;
    return s;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0)
        return c;
    // Comparing the two emptiness flags as bools settles this case in one step: both empty compare
    // equal, and the empty side (true) is greater.
    if (pre.empty() || o.pre.empty())
        return pre.empty() <=> o.pre.empty();  // a release ranks above its pre-releases
    auto a = split(pre, '.');
    auto b = split(o.pre, '.');
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // Two numeric identifiers compare by length first; without leading zeros this equals
        // numeric order, so "2" < "10" because one byte < two bytes. A numeric identifier ranks
        // below an alphanumeric one.
        bool an = is_ascii_digits(a[i]), bn = is_ascii_digits(b[i]);
        if (an && bn) {
            if (auto c = a[i].size() <=> b[i].size(); c != 0)
                return c;
        } else if (an != bn) {
            return an ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        // This is reached for two alphanumeric identifiers, or for two numeric ones of equal
        // length. The byte-wise compare gives ASCII order.
        if (auto c = a[i].compare(b[i]); c != 0)
            return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // When every shared identifier is equal, the longer list ranks higher, so "alpha" < "alpha.1".
    return a.size() <=> b.size();
}

}  // namespace lt
