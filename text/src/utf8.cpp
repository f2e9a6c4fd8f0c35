#include "text/utf8.h"

#include <immintrin.h>

#include "text/src/cpu.h"

namespace vorn_text {
namespace {

using SkipFn = const std::uint8_t* (*)(const std::uint8_t*, const std::uint8_t*) noexcept;

// The end of the ASCII run at p, 16 bytes at a time (SSE2 is part of every
// x86-64 processor); plain bytes in the portable build.
const std::uint8_t* skip_ascii(const std::uint8_t* p, const std::uint8_t* end) noexcept {
#if !defined(VORN_TEXT_PORTABLE)
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int mask = _mm_movemask_epi8(v);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p < 0x80) ++p;
    return p;
}

// English text is one long ASCII run: test 128 (AVX2) or 256 (AVX-512)
// bytes per step, as fast as they can be loaded, and leave the tail to SSE2.
__attribute__((target("avx2"))) const std::uint8_t* skip_ascii_avx2(const std::uint8_t* p,
                                                                    const std::uint8_t* end) noexcept {
    const auto* v = reinterpret_cast<const __m256i*>(p);
    while (end - p >= 128) {
        __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)),
                                      _mm256_or_si256(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3)));
        if (_mm256_movemask_epi8(any) != 0) break;
        p += 128;
        v += 4;
    }
    return skip_ascii(p, end);
}

__attribute__((target("avx512f,avx512bw"))) const std::uint8_t* skip_ascii_avx512(const std::uint8_t* p,
                                                                                  const std::uint8_t* end) noexcept {
    while (end - p >= 256) {
        __m512i any = _mm512_or_si512(_mm512_or_si512(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 64)),
                                      _mm512_or_si512(_mm512_loadu_si512(p + 128), _mm512_loadu_si512(p + 192)));
        if (_mm512_movepi8_mask(any) != 0) break;
        p += 256;
    }
    return skip_ascii(p, end);
}

SkipFn choose_skip() noexcept {
    if (cpu::has_avx512()) return skip_ascii_avx512;
    if (cpu::has_avx2()) return skip_ascii_avx2;
    return skip_ascii;
}

bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) noexcept { return b >= lo && b <= hi; }

}  // namespace

bool is_valid_utf8(const std::uint8_t* text, std::size_t len) noexcept {
    const SkipFn skip = choose_skip();
    const std::uint8_t* p = text;
    const std::uint8_t* end = text + len;
    while (p < end) {
        if (*p < 0x80) {
            // Short runs (between the letters of non-Latin text) go byte by byte.
            if (end - p < 16 || p[1] >= 0x80) {
                ++p;
                continue;
            }
            p = skip(p, end);
            continue;
        }
        std::uint8_t b0 = *p;
        std::size_t left = static_cast<std::size_t>(end - p);
        // The second byte's range depends on the lead byte; the rest are 80..BF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        std::size_t n;
        if (in(b0, 0xC2, 0xDF)) {
            n = 2;
        } else if (in(b0, 0xE0, 0xEF)) {
            n = 3;
            if (b0 == 0xE0) lo = 0xA0;       // no overlong 3-byte forms
            else if (b0 == 0xED) hi = 0x9F;  // no surrogates
        } else if (in(b0, 0xF0, 0xF4)) {
            n = 4;
            if (b0 == 0xF0) lo = 0x90;       // no overlong 4-byte forms
            else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;  // 80..C1 (stray continuation, overlong 2-byte) and F5..FF
        }
        if (left < n || !in(p[1], lo, hi)) return false;
        for (std::size_t i = 2; i < n; ++i) {
            if (!in(p[i], 0x80, 0xBF)) return false;
        }
        p += n;
    }
    return true;
}

}  // namespace vorn_text
