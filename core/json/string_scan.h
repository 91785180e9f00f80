#pragma once

// Finding the end of a plain run of string text, shared by the JSON reader and writer.

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lt::json::scan {

// Bytes that end the fast scan inside a string: the quote, the backslash, control characters.
inline bool is_string_special(unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20;
}

// The first byte in [p, end) that ends the fast scan of a string, or end. Ors into `high` the
// bytes above 0x7F met before it, so that only strings holding some need a UTF-8 check.
// Sixteen bytes at a time where SSE2 is there (every x86-64), a byte at a time for the rest.
inline const char* find_string_special(const char* p, const char* end, unsigned& high) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // max(v, 0x1F) == 0x1F exactly for the control bytes (unsigned compare).
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space);
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
        const auto top = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (mask != 0) {
            const int at = __builtin_ctz(mask);
            high |= top & ((1u << at) - 1);
            return p + at;
        }
        high |= top;
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (is_string_special(c))
            return p;
        high |= c & 0x80u;
    }
    return end;
}

}  // namespace lt::json::scan
