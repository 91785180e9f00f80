/*
 * Checks relative paths from outside in three passes: the length first, then a character scan over
 * the whole text, then a walk over the '/'-separated components. The scan decodes UTF-8 in place
 * through decode_utf8_at. The component check also refuses any name that is_temp_part_name
 * recognises.
 */
#include "core/relative_path.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/hex.h"
#include "core/text.h"

namespace lt {

namespace {

constexpr std::size_t max_path_bytes = 1024;
constexpr std::size_t max_component_bytes = 255;

// Control characters, '\' and ':' anywhere, and bytes that aren't UTF-8. Tested on decoded
// characters, without decoding the whole text into a copy.
bool has_forbidden_character(std::string_view text) {
    // ASCII bytes are tested directly and skip decoding. Only bytes of 0x80 and above go through
    // decode_utf8_at, whose 0 return marks invalid UTF-8.
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7f || byte == '\\' || byte == ':')
                return true;
            ++i;
            continue;
        }
        char32_t c;
        const std::size_t length = decode_utf8_at(text, i, c);
        // This catches U+0080 to U+009F, which the ASCII test above cannot see.
        if (length == 0 || is_control(c))
            return true;
        i += length;
    }
    return false;
}

bool is_bad_component(std::string_view part) {
    return part.empty() || part == "." || part == ".." || part.size() > max_component_bytes ||
           is_temp_part_name(part);
}

}  // namespace

std::optional<PathFault> relative_path_fault(std::string_view path) {
    if (path.empty() || path.size() > max_path_bytes)
        return PathFault::length;
    if (path.front() == '/' || has_forbidden_character(path))
        return PathFault::not_plain;
    // Each pass takes the text from start up to the next '/'. At npos, slash - start wraps, but
    // substr clamps it, so the last component runs to the end. "a/" and "a//b" both yield an empty
    // component.
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        if (is_bad_component(path.substr(start, slash - start)))
            return PathFault::component;
        if (slash == std::string_view::npos)
            return std::nullopt;
        start = slash + 1;
    }
}

bool is_temp_part_name(std::string_view name) {
    constexpr std::string_view mark = ".loomtide-";
    constexpr std::string_view suffix = ".part";
    if (!name.starts_with('.') || !name.ends_with(suffix))
        return false;
    // rfind splits at the last mark, so a name whose own part contains the mark is still read from
    // its final one.
    const std::size_t at = name.rfind(mark);
    if (at == std::string_view::npos)
        return false;
    std::string_view tail = name.substr(at + mark.size());
    tail.remove_suffix(suffix.size());
    // tail is what lies between the mark and ".part": 12 hex digits, a '-', and at least one
    // decimal digit, so 14 bytes or more. For example, "0123456789ab-7" passes.
    if (tail.size() < 14 || tail[12] != '-')
        return false;
    return std::all_of(tail.begin(), tail.begin() + 12, is_lower_hex_digit) &&
           std::all_of(tail.begin() + 13, tail.end(), is_ascii_digit);
}

}  // namespace lt
