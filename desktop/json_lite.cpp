/*
 * Checks and reads JSON text without building a value tree. One recursive Scanner walks the text
 * with a cursor: is_valid runs it once over the whole text, and object_members first validates,
 * then rescans the top-level object to keep each member's raw value text. string_value decodes one
 * string literal with its escapes into UTF-8, integer_value reads a plain signed decimal, and
 * quote goes the other way, writing any text as an escaped string literal.
 */
#include "desktop/json_lite.h"

#include <fmt/format.h>

#include <cstdint>

namespace lt::desktop::json {

namespace {

// The cursor i only moves forward; on failure it is left wherever scanning stopped, so callers
// treat any false as failure of the whole text. depth counts how deeply value() calls are nested.
struct Scanner {
    std::string_view s;
    std::size_t i = 0;
    int depth = 0;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            ++i;
    }
    // substr clamps at the end of the text, so a tail shorter than the word simply compares
    // unequal.
    bool lit(std::string_view word) {
        if (s.substr(i, word.size()) != word)
            return false;
        i += word.size();
        return true;
    }
    // With a null out it only checks the literal; otherwise it appends the decoded bytes. Raw
    // control bytes below 0x20 are refused, while bytes from 0x80 up are copied as they are,
    // without UTF-8 checks.
    bool string(std::string* out) {
        if (i >= s.size() || s[i] != '"')
            return false;
        ++i;
        while (i < s.size()) {
            char c = s[i++];
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                if (out)
                    out->push_back(c);
                continue;
            }
            if (i >= s.size())
                return false;
            char e = s[i++];
            switch (e) {
            case '"': case '\\': case '/':
                if (out) out->push_back(e);
                break;
            case 'b': if (out) out->push_back('\b'); break;
            case 'f': if (out) out->push_back('\f'); break;
            case 'n': if (out) out->push_back('\n'); break;
            case 'r': if (out) out->push_back('\r'); break;
            case 't': if (out) out->push_back('\t'); break;
            case 'u': {
                // Exactly four hex digits, in either case; a text ending before four digits, or
                // any other character, fails the whole string.
                auto hex4 = [&](std::uint32_t& v) {
                    if (i + 4 > s.size())
                        return false;
                    v = 0;
                    for (int k = 0; k < 4; ++k) {
                        char h = s[i++];
                        v <<= 4;
                        if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
                        else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
                        else return false;
                    }
                    return true;
                };
                std::uint32_t cp = 0;
                if (!hex4(cp))
                    return false;
                if (cp >= 0xD800 && cp <= 0xDBFF && s.substr(i, 2) == "\\u") {
                    std::size_t save = i;
                    i += 2;
                    std::uint32_t lo = 0;
                    if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF)
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    else
                        i = save;
                }
                // A surrogate left unpaired becomes U+FFFD, which is written as EF BF BD.
                if (cp >= 0xD800 && cp <= 0xDFFF)
                    cp = 0xFFFD;
                if (out) {
                    // UTF-8 by range: one byte below 0x80, two below 0x800, three below 0x10000,
                    // else four.
                    if (cp < 0x80) {
                        out->push_back(static_cast<char>(cp));
                    } else if (cp < 0x800) {
                        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
                        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                    } else if (cp < 0x10000) {
                        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
                        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                    } else {
                        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
                        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                    }
                }
                break;
            }
            default:
                return false;
            }
        }
        // Reached only when the text ends before the closing quote.
        return false;
    }
    // Follows the JSON number grammar: an optional minus, then a single 0 or digits led by 1 to 9,
    // then an optional fraction and exponent that each need at least one digit. "01" stops after
    // the 0, and the caller then fails on the trailing 1; "1." fails here.
    bool number() {
        std::size_t start = i;
        if (i < s.size() && s[i] == '-')
            ++i;
        if (i >= s.size())
            return false;
        if (s[i] == '0') {
            ++i;
        } else if (s[i] >= '1' && s[i] <= '9') {
            while (i < s.size() && s[i] >= '0' && s[i] <= '9')
                ++i;
        } else {
            return false;
        }
        if (i < s.size() && s[i] == '.') {
            ++i;
            std::size_t d = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9')
                ++i;
            if (i == d)
                return false;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-'))
                ++i;
            std::size_t d = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9')
                ++i;
            if (i == d)
                return false;
        }
        return i > start;
    }
    bool value() {
        // Nesting deeper than 256 fails, which keeps a hostile text from exhausting the stack.
        if (++depth > 256)
            return false;
        ws();
        if (i >= s.size())
            return false;
        bool ok = false;
        char c = s[i];
        if (c == '{') {
            ++i;
            ws();
            if (i < s.size() && s[i] == '}') {
                ++i;
                ok = true;
            } else {
                // Key, colon, value, then a comma goes on and a closing brace ends; anything else
                // leaves ok false. A trailing comma fails because the next key must be a string.
                for (;;) {
                    ws();
                    if (!string(nullptr))
                        break;
                    ws();
                    if (i >= s.size() || s[i] != ':')
                        break;
                    ++i;
                    if (!value())
                        break;
                    ws();
                    if (i < s.size() && s[i] == ',') {
                        ++i;
                        continue;
                    }
                    if (i < s.size() && s[i] == '}') {
                        ++i;
                        ok = true;
                    }
                    break;
                }
            }
        } else if (c == '[') {
            ++i;
            ws();
            if (i < s.size() && s[i] == ']') {
                ++i;
                ok = true;
            } else {
                for (;;) {
                    // For "[1,]" the value after the comma meets "]", which fails as a number.
                    if (!value())
                        break;
                    ws();
                    if (i < s.size() && s[i] == ',') {
                        ++i;
                        continue;
                    }
                    if (i < s.size() && s[i] == ']') {
                        ++i;
                        ok = true;
                    }
                    break;
                }
            }
        } else if (c == '"') {
            ok = string(nullptr);
        } else if (c == 't') {
            ok = lit("true");
        } else if (c == 'f') {
            ok = lit("false");
        } else if (c == 'n') {
            ok = lit("null");
        } else {
            ok = number();
        }
        --depth;
        return ok;
    }
};

}  // namespace

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t k = 0; k < text.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(text[k]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;  // never "</script>" in a script text
        default:
            if (c < 0x20 || c == 0x7F) {
                out += fmt::format("\\u{:04x}", c);
            } else if (c == 0xE2 && k + 2 < text.size() && text[k + 1] == '\x80' &&
                       (text[k + 2] == '\xA8' || text[k + 2] == '\xA9')) {
                // U+2028 and U+2029 end a line in older script engines.
                out += text[k + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                k += 2;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out += "\"";
    return out;
}

bool is_valid(std::string_view text) {
    Scanner sc{text};
    // One value, then only white space, so "1 2" is refused.
    if (!sc.value())
        return false;
    sc.ws();
    return sc.i == text.size();
}

std::optional<std::map<std::string, std::string, std::less<>>> object_members(std::string_view text) {
    if (!is_valid(text))
        return std::nullopt;
    // The second scan skips error checks and unchecked indexing because is_valid has already
    // accepted the whole text; it only needs to confirm that the value is an object.
    Scanner sc{text};
    sc.ws();
    if (sc.i >= text.size() || text[sc.i] != '{')
        return std::nullopt;
    ++sc.i;
    std::map<std::string, std::string, std::less<>> out;
    for (;;) {
        sc.ws();
        if (text[sc.i] == '}')
            return out;
        std::string key;
        sc.string(&key);
        sc.ws();
        ++sc.i;  // ':'
        sc.ws();
        std::size_t start = sc.i;
        sc.value();
        // Keeps the raw text of the value, so {"kind":"Any"} stays as that text. A repeated key
        // keeps its last value.
        out[key] = std::string(text.substr(start, sc.i - start));
        sc.ws();
        if (text[sc.i] == ',')
            ++sc.i;
    }
}

// White space may surround the literal; anything else before or after it gives none.
std::optional<std::string> string_value(std::string_view raw) {
    Scanner sc{raw};
    sc.ws();
    std::string out;
    if (!sc.string(&out))
        return std::nullopt;
    sc.ws();
    if (sc.i != raw.size())
        return std::nullopt;
    return out;
}

// Only spaces and newlines are trimmed. At most 18 characters leaves at most 18 digits, which stay
// below the long long limit. A lone "-" gives none, and any dot, exponent or quote gives none, so
// "1.5" and "\"3\"" are refused.
std::optional<long long> integer_value(std::string_view raw) {
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\n'))
        raw.remove_prefix(1);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n'))
        raw.remove_suffix(1);
    if (raw.empty() || raw.size() > 18)
        return std::nullopt;
    long long v = 0;
    bool negative = raw[0] == '-';
    std::size_t k = negative ? 1 : 0;
    if (k == raw.size())
        return std::nullopt;
    for (; k < raw.size(); ++k) {
        if (raw[k] < '0' || raw[k] > '9')
            return std::nullopt;
        v = v * 10 + (raw[k] - '0');
    }
    return negative ? -v : v;
}

}  // namespace lt::desktop::json
