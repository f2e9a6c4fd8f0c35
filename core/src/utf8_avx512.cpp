// UTF-8 validation with AVX-512, 64 bytes at a time (see utf8_kernels.h).
// The bytes one, two and three places back are loaded from memory, shifted
// by their address rather than by shuffles, which are the scarce kind of
// instruction here.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "utf8_kernels.h"

namespace vorn::core::utf8 {

// GCC 12's AVX-512 intrinsics pass _mm512_undefined_epi32() as the unused
// merge source, which -Wmaybe-uninitialized reports (GCC bug 105593).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

#define VORN_AVX512 __attribute__((target("avx512f,avx512bw"), always_inline)) inline

struct Tables {
    __m512i previous_high, previous_low, current_high, low_nibble, third_floor, fourth_floor, bit7, max_tail;
};

VORN_AVX512 __m512i lanes_of(const std::uint8_t (&table)[16]) noexcept {
    return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
}

VORN_AVX512 Tables tables() noexcept {
    using namespace lookup;
    Tables t;
    t.previous_high = lanes_of(PREVIOUS_HIGH);
    t.previous_low = lanes_of(PREVIOUS_LOW);
    t.current_high = lanes_of(CURRENT_HIGH);
    t.low_nibble = _mm512_set1_epi8(0x0F);
    t.third_floor = _mm512_set1_epi8(static_cast<char>(THIRD_BYTE_FLOOR));
    t.fourth_floor = _mm512_set1_epi8(static_cast<char>(FOURTH_BYTE_FLOOR));
    t.bit7 = _mm512_set1_epi8(static_cast<char>(0x80));
    t.max_tail =
        _mm512_set_epi8(static_cast<char>(MAX_LAST), static_cast<char>(MAX_SECOND_LAST),
                        static_cast<char>(MAX_THIRD_LAST), -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    return t;
}

// vpternlog's truth tables over (a, b, c) = (0xF0, 0xCC, 0xAA).
constexpr int A_AND_B_AND_C = 0x80, A_OR_B_AND_C = 0xA8, A_OR_B_XOR_C = 0xF6;

// `error` with the malformed pairs and misplaced continuation bytes of
// `block` added, given the same bytes one, two and three places back.
VORN_AVX512 __m512i check(const Tables& t, __m512i error, __m512i block, __m512i prev1, __m512i prev2,
                          __m512i prev3) noexcept {
    const __m512i high1 = _mm512_and_si512(_mm512_srli_epi16(prev1, 4), t.low_nibble);
    const __m512i low1 = _mm512_and_si512(prev1, t.low_nibble);
    const __m512i high = _mm512_and_si512(_mm512_srli_epi16(block, 4), t.low_nibble);
    const __m512i pairs = _mm512_ternarylogic_epi32(_mm512_shuffle_epi8(t.previous_high, high1),
                                                    _mm512_shuffle_epi8(t.previous_low, low1),
                                                    _mm512_shuffle_epi8(t.current_high, high), A_AND_B_AND_C);
    // Bit 7 where a third or fourth byte of a sequence must stand.
    const __m512i expected = _mm512_ternarylogic_epi32(_mm512_subs_epu8(prev2, t.third_floor),
                                                       _mm512_subs_epu8(prev3, t.fourth_floor), t.bit7, A_OR_B_AND_C);
    return _mm512_ternarylogic_epi32(error, pairs, expected, A_OR_B_XOR_C);
}

// The 64 bytes at p, and the same bytes one, two and three places back,
// where p[-3, 64) may be read.
VORN_AVX512 __m512i check_at(const Tables& t, __m512i error, const std::uint8_t* p) noexcept {
    return check(t, error, _mm512_loadu_si512(p), _mm512_loadu_si512(p - 1), _mm512_loadu_si512(p - 2),
                 _mm512_loadu_si512(p - 3));
}

}  // namespace

__attribute__((target("avx512f,avx512bw"))) bool is_valid_avx512(const std::uint8_t* text, std::size_t len) noexcept {
    if (len == 0) return true;
    const Tables t = tables();
    // The first bytes from a copy with zeros (ASCII) before and after them:
    // nothing comes before the text, and a text of fewer than 64 bytes ends
    // in a sequence too short if it is cut off.
    alignas(64) std::uint8_t head[128] = {};
    const std::size_t first = std::min<std::size_t>(len, 64);
    std::memcpy(head + 64, text, first);
    __m512i error = check_at(t, _mm512_setzero_si512(), head + 64);
    if (len < 64) return _mm512_test_epi8_mask(error, error) == 0;

    std::size_t i = 64;
    for (; len - i >= 64; i += 64) {
        const __m512i block = _mm512_loadu_si512(text + i);
        if (_mm512_movepi8_mask(block) == 0) {
            // ASCII: well-formed, unless the block before left a sequence
            // open (looked at here, not after every block that is not ASCII).
            error = _mm512_or_si512(error, _mm512_subs_epu8(_mm512_loadu_si512(text + i - 64), t.max_tail));
            continue;
        }
        error = check_at(t, error, text + i);
    }
    // The last bytes, with zeros after them, so that a sequence cut off by
    // the end of the text is a sequence too short.
    const __mmask64 rest = (std::uint64_t{1} << (len - i)) - 1;
    const std::uint8_t* p = text + i;
    error = check(t, error, _mm512_maskz_loadu_epi8(rest, p), _mm512_maskz_loadu_epi8(rest << 1 | 1, p - 1),
                  _mm512_maskz_loadu_epi8(rest << 2 | 3, p - 2), _mm512_maskz_loadu_epi8(rest << 3 | 7, p - 3));
    return _mm512_test_epi8_mask(error, error) == 0;
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vorn::core::utf8
