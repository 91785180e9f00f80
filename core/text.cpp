/*
 * UTF-8 helpers built on one decoder, decode_utf8_at, which returns a sequence's length or 0 and
 * reads no byte past the text. The others differ in what they do with a 0. decode_utf8 and
 * is_valid_utf8 give up, and has_control counts it as a control. to_lower keeps the byte,
 * lossy_utf8_per_byte replaces it, and trim_white and first_chars step over it as one byte.
 * lossy_utf8_per_subpart uses its own lead- and second-byte table, so a truncated sequence is
 * replaced once. Case work uses one shared C.UTF-8 locale.
 */
#include "core/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lt {

std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& out) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // As a precondition, i must be below text.size(), since the lead byte is read without a check.
    unsigned char lead = byte(i);
    std::size_t length;
    char32_t min;
    if (lead < 0x80) {
        out = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, min = 0x80, out = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, out = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, out = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before any continuation byte is read.
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        out = (out << 6) | (byte(i + k) & 0x3F);
    }
    // min refuses overlong forms: C0 80 yields 0, below 0x80. The other tests refuse the
    // surrogates and values past U+10FFFF; leads F5 to F7 pass the mask but give 0x140000 or more.
    if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF))
        return 0;
    return length;
}

void append_utf8(std::string& out, char32_t c) {
    // The branch is chosen by value: below 0x80 gives one byte, below 0x800 two, below 0x10000
    // three, and otherwise four. No range check is made, so the caller supplies a valid code
    // point.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

namespace {

bool is_white(char32_t c) {
    // These are the code points with the Unicode White_Space property, spelled out so the answer
    // depends on no locale.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

locale_t utf8_locale() {
    // The locale is made once on first use and kept for the process. newlocale gives null when
    // C.UTF-8 is missing, and both callers test for that.
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    // One code point per byte is enough, since every character takes at least one byte.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        std::size_t length = decode_utf8_at(text, i, c);
        if (length == 0)
            return std::nullopt;
        out += c;
        i += length;
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Runs of ASCII go eight bytes at a time; they are most of any text checked here.
        while (size - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof word);
            // A set high bit in any of the eight bytes ends the fast path, and the byte-wise code
            // below handles that position. memcpy reads the word without needing alignment.
            if ((word & 0x8080808080808080ull) != 0)
                break;
            i += 8;
        }
        if (i == size)
            break;
        // ASCII bytes at the tail, or in a word that held a non-ASCII byte, are stepped over one
        // at a time.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t c;
        const std::size_t length = decode_utf8_at(text, i, c);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool has_control(std::string_view text) {
    // The whole text is decoded into a copy before controls are looked for, so an invalid text
    // answers true at once.
    auto decoded = decode_utf8(text);
    if (!decoded)
        return true;
    for (char32_t c : *decoded) {
        if (is_control(c))
            return true;
    }
    return false;
}

namespace {

bool is_cased_letter(char32_t c) {
    // Without the locale, no character counts as a letter, and every capital sigma lowers to the
    // non-final form.
    const locale_t locale = utf8_locale();
    return locale && (::iswupper_l(static_cast<wint_t>(c), locale) ||
                      ::iswlower_l(static_cast<wint_t>(c), locale));
}

}  // namespace

// The locale's per-character mapping plus the two rules that are not one character to one
// character: dotted capital I, and capital sigma, which lowers to the final form at the end of
// a word. Without the locale (it is built into glibc) only ASCII letters fold.
std::string to_lower(std::string_view text) {
    // Decoding into a list first lets the sigma rule see the characters on both sides. Invalid
    // bytes are kept one at a time with valid false, so they are copied back unchanged and never
    // count as letters.
    struct Char {
        char32_t c;
        bool valid;
    };
    std::vector<Char> chars;
    chars.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        std::size_t length = decode_utf8_at(text, i, c);
        if (length == 0) {
            chars.push_back({static_cast<unsigned char>(text[i]), false});
            ++i;
        } else {
            chars.push_back({c, true});
            i += length;
        }
    }
    std::string out;
    out.reserve(text.size());
    const locale_t locale = utf8_locale();
    for (std::size_t k = 0; k < chars.size(); ++k) {
        const char32_t c = chars[k].c;
        if (!chars[k].valid) {
            out += static_cast<char>(c);
        } else if (c < 0x80) {
            // ASCII goes through ascii_lower, so plain text lowers the same with or without the
            // locale.
            out += ascii_lower(static_cast<char>(c));
        } else if (c == 0x130) {
            out += "i\u0307";
        } else if (c == 0x3A3) {
            // A sigma at the end of a word has a letter before it and none after, so it gets
            // U+03C2. A sigma between letters, or standing alone, gets U+03C3.
            const bool after_letter =
                k > 0 && chars[k - 1].valid && is_cased_letter(chars[k - 1].c);
            const bool before_letter =
                k + 1 < chars.size() && chars[k + 1].valid && is_cased_letter(chars[k + 1].c);
            append_utf8(out, after_letter && !before_letter ? 0x3C2 : 0x3C3);
        } else {
            // Without the locale, non-ASCII characters are copied unchanged.
            append_utf8(out, locale
                                 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale))
                                 : c);
        }
    }
    return out;
}

std::string_view trim_white(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;  // just after the last character that is not white space
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        std::size_t length = decode_utf8_at(text, i, c);
        // An invalid byte counts as one non-white character, so it is never trimmed.
        if (length == 0)
            length = 1, c = 0xFFFD;
        if (!is_white(c)) {
            if (!seen)
                begin = i, seen = true;
            end = i + length;
        }
        i += length;
    }
    // An empty or all-white text returns an empty view. Any other result is a view into text and
    // lives only as long as text does.
    return seen ? text.substr(begin, end - begin) : std::string_view();
}

std::string lossy_utf8_per_byte(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        std::size_t length = decode_utf8_at(text, i, c);
        // Each bad byte is replaced alone and decoding resumes at the next byte. So E2 82 at the
        // end of the text gives two replacement characters.
        if (length == 0) {
            out += "\uFFFD";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string lossy_utf8_per_subpart(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < in.size()) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t len = 0;
        // lo and hi narrow the second byte so that overlong forms (after E0 or F0), surrogates
        // (after ED) and values past U+10FFFF (after F4) fail at the second byte. The lead then
        // forms an invalid subpart of one byte.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0)
                lo = 0xA0;
            if (b == 0xED)
                hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0)
                lo = 0x90;
            if (b == 0xF4)
                hi = 0x8F;
        }
        // Continuation bytes, C0, C1 and F5 to FF start no sequence, and each is replaced on its
        // own.
        if (len == 0) {
            out += "\uFFFD";
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j < len && i + j < in.size(); ++j) {
            unsigned char c = byte(i + j);
            bool ok = j == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok)
                break;
        }
        // j counts the lead and the good continuation bytes before the break or the end, and all
        // of them share one U+FFFD. For example, E2 82 followed by 'A' gives j = 2, one U+FFFD,
        // and then the 'A'.
        if (j < len) {
            out += "\uFFFD";
            i += j;
            continue;
        }
        out.append(in.substr(i, len));
        i += len;
    }
    return out;
}

std::string_view first_chars(std::string_view text, std::size_t count, std::size_t max_bytes) {
    std::size_t i = 0;
    // An invalid byte counts as one character. With max_bytes 4 and a two-byte character at byte
    // 3, 3 + 2 > 4 stops the loop and three bytes are returned.
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        char32_t c;
        std::size_t length = decode_utf8_at(text, i, c);
        if (length == 0)
            length = 1;
        if (i + length > max_bytes)
            break;
        i += length;
    }
    return text.substr(0, i);
}

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    // The sizes are compared first, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

bool is_ascii_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

bool is_url_scheme(std::string_view text) {
    // The emptiness test runs first, so text[0] and begin() + 1 are in range.
    return !text.empty() && is_ascii_letter(text[0]) &&
           std::all_of(text.begin() + 1, text.end(), [](char c) {
               return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
           });
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    // The size check ensures the first prefix.size() bytes of text exist before they are compared.
    return text.size() >= prefix.size() &&
           equals_ascii_nocase(text.substr(0, prefix.size()), prefix);
}

}  // namespace lt
