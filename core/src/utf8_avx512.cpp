// UTF-8 validation with AVX-512, 64 bytes at a time (see utf8_kernels.h).
#include <immintrin.h>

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

// The block shifted up by N bytes, the last N bytes of `previous` in front:
// valignd moves whole 16-byte lanes across the register, palignr then takes
// N bytes from the lane below within each lane.
template <int N>
VORN_AVX512 __m512i shifted(__m512i block, __m512i previous) noexcept {
    return _mm512_alignr_epi8(block, _mm512_alignr_epi32(block, previous, 12), 16 - N);
}

struct Tables {
    __m512i previous_high, previous_low, current_high, low_nibble, third_floor, fourth_floor, max_tail;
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
    t.max_tail = _mm512_set_epi8(static_cast<char>(MAX_LAST), static_cast<char>(MAX_SECOND_LAST),
                                 static_cast<char>(MAX_THIRD_LAST), -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    return t;
}

// The malformed pairs and misplaced continuation bytes of `block`, given the
// block before it: zero where all is well.
VORN_AVX512 __m512i errors(const Tables& t, __m512i block, __m512i previous) noexcept {
    const __m512i prev1 = shifted<1>(block, previous);
    const __m512i high1 = _mm512_and_si512(_mm512_srli_epi16(prev1, 4), t.low_nibble);
    const __m512i low1 = _mm512_and_si512(prev1, t.low_nibble);
    const __m512i high = _mm512_and_si512(_mm512_srli_epi16(block, 4), t.low_nibble);
    const __m512i pairs = _mm512_and_si512(
        _mm512_and_si512(_mm512_shuffle_epi8(t.previous_high, high1), _mm512_shuffle_epi8(t.previous_low, low1)),
        _mm512_shuffle_epi8(t.current_high, high));
    // Bit 7 where a third or fourth byte of a sequence must stand.
    const __m512i third_or_fourth = _mm512_or_si512(_mm512_subs_epu8(shifted<2>(block, previous), t.third_floor),
                                                    _mm512_subs_epu8(shifted<3>(block, previous), t.fourth_floor));
    const __m512i expected = _mm512_and_si512(third_or_fourth, _mm512_set1_epi8(static_cast<char>(0x80)));
    return _mm512_xor_si512(pairs, expected);
}

}  // namespace

__attribute__((target("avx512f,avx512bw"))) bool is_valid_avx512(const std::uint8_t* text, std::size_t len) noexcept {
    if (len == 0) return true;
    const Tables t = tables();
    __m512i previous = _mm512_setzero_si512();
    __m512i error = _mm512_setzero_si512();
    // A sequence that the last block left open.
    __m512i open = _mm512_setzero_si512();
    std::size_t i = 0;
    for (; len - i >= 64; i += 64) {
        const __m512i block = _mm512_loadu_si512(text + i);
        if (_mm512_movepi8_mask(block) == 0) {
            // ASCII: well-formed, unless a sequence was left open.
            error = _mm512_or_si512(error, open);
            open = _mm512_setzero_si512();
        } else {
            error = _mm512_or_si512(error, errors(t, block, previous));
            open = _mm512_subs_epu8(block, t.max_tail);
        }
        previous = block;
    }
    // The last bytes, and zeros after them: ASCII, so that a sequence cut
    // off by the end of the text is a sequence too short.
    const __m512i last = _mm512_maskz_loadu_epi8((std::uint64_t{1} << (len - i)) - 1, text + i);
    error = _mm512_or_si512(error, errors(t, last, previous));
    return _mm512_test_epi8_mask(error, error) == 0;
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vorn::core::utf8
