// The quick check of nfc sixteen bytes at a time over text of ASCII and
// two-byte forms (Latin, Greek, Cyrillic, Armenian, Arabic and more, with
// ASCII spaces and punctuation between the words): a block in which every
// code point is a plain starter needs nothing beyond the check, and a loop
// that took each code point on its own would mispredict the branch between
// an ASCII space and a letter about once a word.
//
// A block passes when every byte is below 0xC0 (ASCII, or the second byte
// of a form whose lead is checked), or a lead whose 64 code points are all
// plain starters, or a lead with few runs of code points that are not,
// none of which is the form at hand. Which leads, and which runs, is derived
// at compile time from the bits of the plain starters (index.h), so it
// cannot drift from the data; a lead left out only sends its blocks to the
// code point loop.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "index.h"

namespace vorn::unicode::plain_blocks {

// Bytes lo..hi.
struct Range {
    std::uint8_t lo, hi;
};

// The two-byte forms of `lead` whose second byte lies in `second`: code
// points that are not plain starters.
struct Exception {
    std::uint8_t lead;
    Range second;
};

// Each exception costs a few instructions per block, whatever the text.
inline constexpr std::size_t MAX_EXCEPTIONS = 6;
inline constexpr std::size_t MAX_RANGES = 16;

struct Plan {
    Range allowed[MAX_RANGES];  // the bytes that may stand in a block, as ranges
    std::size_t allowed_count;
    Exception exceptions[MAX_EXCEPTIONS];
    std::size_t exception_count;
};

// The runs of set bits of `bits`, bit k standing for second byte 0x80 + k.
constexpr std::size_t runs_of(std::uint64_t bits, Range* out) {
    std::size_t n = 0;
    for (unsigned k = 0; k < 64;) {
        if ((bits >> k & 1) == 0) {
            ++k;
            continue;
        }
        const unsigned first = k;
        while (k < 64 && (bits >> k & 1) != 0) ++k;
        if (out != nullptr) out[n] = {static_cast<std::uint8_t>(0x80 + first), static_cast<std::uint8_t>(0x80 + k - 1)};
        ++n;
    }
    return n;
}

constexpr Plan make_plan() {
    Plan plan{};
    bool allowed[256] = {};
    for (unsigned b = 0; b < 0xC0; ++b) allowed[b] = true;
    // The leads whose code points are at least half plain starters, those
    // with fewer runs of others first, while their exceptions fit.
    for (std::size_t want = 0; want <= MAX_EXCEPTIONS; ++want) {
        for (unsigned lead = 0xC0; lead < 0xE0; ++lead) {
            const std::uint64_t other = ~index::PLAIN_STARTERS.two[lead - 0xC0];
            const std::size_t runs = runs_of(other, nullptr);
            if (runs != want || __builtin_popcountll(other) > 32 || plan.exception_count + runs > MAX_EXCEPTIONS)
                continue;
            Range seconds[32] = {};
            runs_of(other, seconds);
            for (std::size_t k = 0; k < runs; ++k) {
                plan.exceptions[plan.exception_count++] = {static_cast<std::uint8_t>(lead), seconds[k]};
            }
            allowed[lead] = true;
        }
    }
    for (unsigned b = 0; b < 256;) {
        if (!allowed[b]) {
            ++b;
            continue;
        }
        const unsigned first = b;
        while (b < 256 && allowed[b]) ++b;
        if (plan.allowed_count < MAX_RANGES) {
            plan.allowed[plan.allowed_count++] = {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(b - 1)};
        }
    }
    return plan;
}

inline constexpr Plan PLAN = make_plan();
static_assert(PLAN.allowed_count < MAX_RANGES, "every range of allowed bytes is kept");

// 0xFF in each byte of v that lies in r.
inline __m128i in(__m128i v, Range r) noexcept {
    const __m128i shifted = r.lo == 0 ? v : _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(r.lo)));
    const __m128i width = _mm_set1_epi8(static_cast<char>(r.hi - r.lo));
    return _mm_cmpeq_epi8(_mm_max_epu8(shifted, width), width);
}

template <std::size_t... I>
inline __m128i allowed(__m128i v, std::index_sequence<I...>) noexcept {
    __m128i m = _mm_setzero_si128();
    ((m = _mm_or_si128(m, in(v, PLAN.allowed[I]))), ...);
    return m;
}

template <std::size_t... I>
inline __m128i leads_of_exceptions(__m128i v, std::index_sequence<I...>) noexcept {
    __m128i m = _mm_setzero_si128();
    ((m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(PLAN.exceptions[I].lead))))), ...);
    return m;
}

// `v` the block, `next` the same bytes one on: a form of an exception is
// marked at its lead.
template <std::size_t... I>
inline __m128i excepted(__m128i v, __m128i next, std::index_sequence<I...>) noexcept {
    __m128i m = _mm_setzero_si128();
    ((m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(PLAN.exceptions[I].lead))),
                                        in(next, PLAN.exceptions[I].second)))),
     ...);
    return m;
}

// The first code point at or after p (a code point boundary) that a block
// does not let through, or the first boundary from which fewer than 17
// bytes remain before `limit`: every code point before it is a plain
// starter. Reads no byte at or after `limit`.
inline const std::uint8_t* skip(const std::uint8_t* p, const std::uint8_t* limit) noexcept {
    constexpr auto ALLOWED = std::make_index_sequence<PLAN.allowed_count>();
    constexpr auto EXCEPTIONS = std::make_index_sequence<PLAN.exception_count>();
    while (limit - p > 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (_mm_movemask_epi8(v) == 0) {  // ASCII
            p += 16;
            continue;
        }
        __m128i stop = _mm_andnot_si128(allowed(v, ALLOWED), _mm_set1_epi8(-1));
        // The forms of the exceptions only where their leads are: in text
        // of one script, blocks have them always or never.
        if (_mm_movemask_epi8(leads_of_exceptions(v, EXCEPTIONS)) != 0) {
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
            stop = _mm_or_si128(stop, excepted(v, next, EXCEPTIONS));
        }
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
        // Only a lead is ever marked, and never a byte after a lead of its
        // form, so the mark is a code point boundary.
        if (mask != 0) return p + __builtin_ctz(mask);
        // The last byte may be a two-byte lead whose second follows.
        p += 16 + ((*(p + 16) & 0xC0) == 0x80);
    }
    return p;
}

}  // namespace vorn::unicode::plain_blocks
