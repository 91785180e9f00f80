#include "client/logging/redact.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/ascii.h"
#include "core/hex.h"
#include "core/text.h"

namespace lt::logging {
namespace {

constexpr std::string_view redacted = "<redacted>";
constexpr std::string_view redacted_query = "?<redacted>";

struct Char {
    char32_t value;
    std::size_t size;  // bytes
};

// Decodes the UTF-8 character at `at`. A byte that does not start a well-formed sequence counts
// as one character of its own, so text from other libraries is walked safely too.
Char decode(std::string_view s, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(at);
    if (b0 < 0x80)
        return {b0, 1};
    std::size_t size = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (size == 0 || b0 > 0xF4 || at + size > s.size())
        return {0xFFFD, 1};
    char32_t c = b0 & (0x7F >> size);
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return {0xFFFD, 1};
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    return {c, size};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_url_delimiter(char32_t c) {
    switch (c) {
        case '"':
        case '\'':
        case '(':
        case ')':
        case '<':
        case '>':
        case '[':
        case ']':
            return true;
        default:
            return is_white_space(c);
    }
}

bool is_word_char(char c) {
    return is_ascii_alnum(c) || c == '+' || c == '-' || c == '/' || c == '=' || c == '_';
}

bool is_key_separator(char c) {
    return c == ' ' || c == '"' || c == '\'' || c == ':' || c == '=';
}

// Where a redacted value ends: the first white space, quote, ',', '&' or ';' at or after `at`
// (or the end). A value is taken up to there, not only to the end of its word, so a secret
// holding '.', '@' or '!' is never half-written.
std::size_t end_of_value(std::string_view s, std::size_t at) {
    while (at < s.size()) {
        char c = s[at];
        if (c == '"' || c == '\'' || c == ',' || c == '&' || c == ';')
            break;
        Char ch = decode(s, at);
        if (is_white_space(ch.value))
            break;
        at += ch.size;
    }
    return at;
}

std::string_view without_trailing_equals(std::string_view w) {
    while (!w.empty() && w.back() == '=') w.remove_suffix(1);
    return w;
}

// A long word that looks like a key, a digest or base64 data.
bool looks_like_key(std::string_view w) {
    std::string_view t = without_trailing_equals(w);
    bool base64ish = w.find('+') != std::string_view::npos || w.back() == '=';
    if (t.size() >= 24 && base64ish && has_mixed_case_and_digit(t))
        return true;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = t.find('/', start);
        std::string_view segment =
            t.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if ((segment.size() >= 32 && all_hex(segment)) ||
            (segment.size() >= 24 && has_mixed_case_and_digit(segment)))
            return true;
        if (slash == std::string_view::npos)
            return false;
        start = slash + 1;
    }
}

// How far a secret announced by a marker runs.
enum class ValueEnd {
    none,       // no secret follows
    word,       // a token: to the next blank, quote, ',', '&' or ';'
    quote,      // a quoted value: to its closing quote
    line,       // to the end of the line
    auth_line,  // the same, after an authentication scheme word that stays readable
};

struct Marker {
    ValueEnd end = ValueEnd::none;
    char quote = 0;
};

bool is_authorization_key(std::string_view w) {
    return equals_ascii_nocase(w, "authorization") || equals_ascii_nocase(w, "proxy-authorization");
}

// Whether the word after `w` starts a secret, given the separator run `s` that follows `w`.
Marker marks_secret(std::string_view w, std::string_view s) {
    if ((s == " " || s == "\t") && equals_ascii_nocase(w, "bearer"))
        return {ValueEnd::word};
    if (s.size() > 4 || !std::all_of(s.begin(), s.end(), is_key_separator))
        return {};
    // "token=" followed by a quote or a blank: the '=' went with the word.
    std::string_view key = without_trailing_equals(w);
    const bool assigned = key.size() < w.size() || s.find_first_of(":=") != std::string_view::npos;
    if (!assigned || !is_sensitive_key(key))
        return {};
    if (!s.empty() && (s.back() == '"' || s.back() == '\''))
        return {ValueEnd::quote, s.back()};
    return {is_authorization_key(key) ? ValueEnd::auth_line : ValueEnd::line};
}

std::size_t end_of_line(std::string_view s, std::size_t at) {
    std::size_t end = s.find_first_of("\r\n", at);
    return end == std::string_view::npos ? s.size() : end;
}

// Where a value announced by `marker` and starting at `at` ends.
std::size_t value_end(std::string_view s, std::size_t at, const Marker& marker) {
    switch (marker.end) {
        case ValueEnd::quote: {
            std::size_t line = end_of_line(s, at);
            std::size_t close = s.find(marker.quote, at);
            return std::min(close == std::string_view::npos ? s.size() : close, line);
        }
        case ValueEnd::line:
        case ValueEnd::auth_line:
            return end_of_line(s, at);
        case ValueEnd::word:
        case ValueEnd::none:
            break;
    }
    return end_of_value(s, at);
}

bool is_ascii_letters(std::string_view w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), is_ascii_letter);
}

// The position of the last '@' of the authority that starts at `at` (right after "://"), or
// npos when it holds none: the authority ends at '/', '?', '#' or a URL delimiter.
std::size_t user_info_end(std::string_view in, std::size_t at) {
    std::size_t last_at = std::string_view::npos;
    for (std::size_t i = at; i < in.size();) {
        Char c = decode(in, i);
        if (c.value == '/' || c.value == '?' || c.value == '#' || is_url_delimiter(c.value))
            break;
        if (c.value == '@')
            last_at = i;
        i += c.size;
    }
    return last_at;
}

// Phase 1: the query of every URL, from its '?' up to the next URL delimiter.
bool redact_url_queries(std::string_view in, std::string& out) {
    if (in.find("://") == std::string_view::npos)
        return false;
    out.clear();
    out.reserve(in.size());
    bool changed = false;
    bool in_url = false;
    bool skipping = false;
    std::array<char32_t, 3> last{};  // the three characters before the current one
    for (std::size_t i = 0; i < in.size();) {
        Char c = decode(in, i);
        bool follows_scheme = last[0] == ':' && last[1] == '/' && last[2] == '/';
        if (follows_scheme && !is_url_delimiter(c.value)) {
            // User info ("user:password@") before the host goes whole, up to its last '@'.
            std::size_t at = user_info_end(in, i);
            if (at != std::string_view::npos) {
                out.append(redacted);
                changed = true;
                in_url = true;
                last = {0, 0, 0};
                i = at;
                continue;
            }
        }
        if (is_url_delimiter(c.value)) {
            in_url = follows_scheme;
            skipping = false;
            out.append(in.substr(i, c.size));
        } else {
            in_url = in_url || follows_scheme;
            if (skipping) {
                changed = true;
            } else if (c.value == '?' && in_url) {
                out.append(redacted_query);
                skipping = true;
                changed = true;
            } else {
                out.append(in.substr(i, c.size));
            }
        }
        last = {last[1], last[2], c.value};
        i += c.size;
    }
    return changed;
}

// Phase 2: values after a marker, sensitive key=value words and key-like words.
bool redact_words(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    bool changed = false;
    Marker next;                   // what the word about to come starts
    std::size_t hidden_until = 0;  // bytes before this belong to a value already replaced
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t separators = i;
        while (i < in.size() && !is_word_char(in[i])) ++i;
        std::size_t shown = std::max(separators, hidden_until);
        if (shown < i)
            out.append(in.substr(shown, i - shown));
        if (i == in.size())
            break;

        std::size_t start = i;
        while (i < in.size() && is_word_char(in[i])) ++i;
        std::string_view w = in.substr(start, i - start);
        std::size_t after = i;
        while (after < in.size() && !is_word_char(in[after])) ++after;
        std::string_view s = in.substr(i, after - i);
        Marker marker = marks_secret(w, s);

        if (start < hidden_until) {
            // Part of a value already replaced: dropped, but it may still mark the next word.
        } else if (next.end == ValueEnd::auth_line && is_ascii_letters(w) &&
                   (s == " " || s == "\t") && after < end_of_line(in, start)) {
            // "Basic", "Bearer", ...: the scheme stays, the credentials after it go.
            out.append(w);
            marker = {ValueEnd::line};
        } else if (next.end != ValueEnd::none) {
            out.append(redacted);
            hidden_until = std::max(i, value_end(in, start, next));
            changed = true;
        } else if (std::size_t eq = w.find('=');
                   eq != std::string_view::npos &&
                   !without_trailing_equals(w.substr(eq + 1)).empty() &&
                   is_sensitive_key(w.substr(0, eq))) {
            out.append(w.substr(0, eq + 1));
            out.append(redacted);
            hidden_until = end_of_value(in, i);
            changed = true;
        } else if (looks_like_key(w)) {
            out.append(redacted);
            changed = true;
        } else {
            out.append(w);
        }
        next = marker;
    }
    return changed;
}

}  // namespace

bool is_sensitive_key(std::string_view word) {
    static constexpr std::string_view keys[] = {
        "key",
        "token",
        "secret",
        "api_key",
        "password",
        "depot_key",
        "signature",
        "access_token",
        "sessiontoken",
        "session_token",
        "x-amz-signature",
        "x-amz-credential",
        // Sign-in and other credentials the maker's own keys don't cover.
        "code",
        "codeverifier",
        "code_verifier",
        "state",
        "refresh_token",
        "id_token",
        "client_secret",
        "apikey",
        "passwd",
        "pwd",
        "authorization",
        "proxy-authorization",
        "cookie",
        "set-cookie",
    };
    return std::any_of(std::begin(keys), std::end(keys),
                       [&](std::string_view key) { return equals_ascii_nocase(word, key); });
}

bool has_mixed_case_and_digit(std::string_view text) {
    bool upper = false, lower = false, digit = false;
    for (char c : text) {
        upper = upper || is_ascii_upper(c);
        lower = lower || is_ascii_lower(c);
        digit = digit || is_ascii_digit(c);
    }
    return upper && lower && digit;
}

std::string redact_secrets(std::string text) {
    std::string urls;
    bool changed = redact_url_queries(text, urls);
    std::string words;
    if (redact_words(changed ? std::string_view(urls) : std::string_view(text), words))
        return words;
    if (changed)
        return urls;
    return text;
}

}  // namespace lt::logging
