// The ASCII scans 16 bytes at a time with SSE2, which every x86-64 processor
// has, so they need no choice at run time. Each ends in the portable scan
// for the last bytes, and each may read or write past what it returns, as
// said, but never past the end of its input or output.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "vorn/core/ascii_portable.h"

namespace vorn::core::ascii::sse2 {

inline const std::uint8_t* skip_below(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t limit) noexcept {
    // A byte minus (limit - 1), saturating, is zero exactly below the limit.
    const __m128i floor = _mm_set1_epi8(static_cast<char>(limit - 1));
    const __m128i zero = _mm_setzero_si128();
    auto at_or_above = [&](__m128i v) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(v, floor), zero))) ^ 0xFFFFu;
    };
    while (end - p >= 64) {
        const auto* q = reinterpret_cast<const __m128i*>(p);
        __m128i m = _mm_max_epu8(_mm_max_epu8(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
                                 _mm_max_epu8(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)));
        if (at_or_above(m) != 0) break;
        p += 64;
    }
    while (end - p >= 16) {
        unsigned m = at_or_above(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (m != 0) return p + __builtin_ctz(m);
        p += 16;
    }
    return portable::skip_below(p, end, limit);
}

inline const std::uint8_t* skip_ascii(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    while (end - p >= 16) {
        int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
    return portable::skip_ascii(p, end);
}

inline const std::uint8_t* skip_no_capitals(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    // As signed bytes, 0x80..0xFF are negative, and A..Z lie above 0x40 and below 0x5B.
    const __m128i zero = _mm_setzero_si128(), above = _mm_set1_epi8(0x40), below = _mm_set1_epi8(0x5B);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i stop =
            _mm_or_si128(_mm_cmplt_epi8(v, zero), _mm_and_si128(_mm_cmpgt_epi8(v, above), _mm_cmplt_epi8(v, below)));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
    return portable::skip_no_capitals(p, end);
}

inline const std::uint8_t* skip_printable(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    // As signed bytes, 0x80..0xFF are negative: one compare finds both kinds.
    const __m128i limit = _mm_set1_epi8(0x21);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, limit)));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
    return portable::skip_printable(p, end);
}

// May write up to 15 bytes more than it returns, never past dst + n.
inline std::size_t lower(const std::uint8_t* src, std::size_t n, std::uint8_t* dst) noexcept {
    std::size_t i = 0;
    // A..Z are exactly the bytes above 0x40 and below 0x5B, as signed bytes
    // (non-ASCII bytes are negative and never match, so they are copied).
    const __m128i above = _mm_set1_epi8(0x40), below = _mm_set1_epi8(0x5B), bit = _mm_set1_epi8(0x20);
    for (; n - i >= 16; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, above), _mm_cmplt_epi8(v, below));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(v, _mm_and_si128(upper, bit)));
        // Short runs between letters outside ASCII end here, without a
        // byte-by-byte tail.
        unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(high));
    }
    return i + portable::lower(src + i, n - i, dst + i);
}

}  // namespace vorn::core::ascii::sse2
