// UTF-8 validation with AVX2, 32 bytes at a time (see utf8_kernels.h).
#include <immintrin.h>

#include <cstring>

#include "utf8_kernels.h"

namespace vorn::core::utf8 {
namespace {

#define VORN_AVX2 __attribute__((target("avx2"), always_inline)) inline

// The block shifted up by N bytes, the last N bytes of `previous` in front.
template <int N>
VORN_AVX2 __m256i shifted(__m256i block, __m256i previous) noexcept {
    return _mm256_alignr_epi8(block, _mm256_permute2x128_si256(previous, block, 0x21), 16 - N);
}

struct Tables {
    __m256i previous_high, previous_low, current_high, low_nibble, third_floor, fourth_floor, max_tail;
};

VORN_AVX2 __m256i lanes_of(const std::uint8_t (&table)[16]) noexcept {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
}

VORN_AVX2 Tables tables() noexcept {
    using namespace lookup;
    Tables t;
    t.previous_high = lanes_of(PREVIOUS_HIGH);
    t.previous_low = lanes_of(PREVIOUS_LOW);
    t.current_high = lanes_of(CURRENT_HIGH);
    t.low_nibble = _mm256_set1_epi8(0x0F);
    t.third_floor = _mm256_set1_epi8(static_cast<char>(THIRD_BYTE_FLOOR));
    t.fourth_floor = _mm256_set1_epi8(static_cast<char>(FOURTH_BYTE_FLOOR));
    t.max_tail = _mm256_set_epi8(static_cast<char>(MAX_LAST), static_cast<char>(MAX_SECOND_LAST),
                                 static_cast<char>(MAX_THIRD_LAST), -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    return t;
}

// The malformed pairs and misplaced continuation bytes of `block`, given the
// block before it: zero where all is well.
VORN_AVX2 __m256i errors(const Tables& t, __m256i block, __m256i previous) noexcept {
    const __m256i prev1 = shifted<1>(block, previous);
    const __m256i high1 = _mm256_and_si256(_mm256_srli_epi16(prev1, 4), t.low_nibble);
    const __m256i low1 = _mm256_and_si256(prev1, t.low_nibble);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(block, 4), t.low_nibble);
    const __m256i pairs = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(t.previous_high, high1), _mm256_shuffle_epi8(t.previous_low, low1)),
        _mm256_shuffle_epi8(t.current_high, high));
    // Bit 7 where a third or fourth byte of a sequence must stand.
    const __m256i third_or_fourth = _mm256_or_si256(_mm256_subs_epu8(shifted<2>(block, previous), t.third_floor),
                                                    _mm256_subs_epu8(shifted<3>(block, previous), t.fourth_floor));
    const __m256i expected = _mm256_and_si256(third_or_fourth, _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(pairs, expected);
}

}  // namespace

__attribute__((target("avx2"))) bool is_valid_avx2(const std::uint8_t* text, std::size_t len) noexcept {
    if (len == 0) return true;
    const Tables t = tables();
    __m256i previous = _mm256_setzero_si256();
    __m256i error = _mm256_setzero_si256();
    // A sequence that the last block left open.
    __m256i open = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; len - i >= 32; i += 32) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
        if (_mm256_movemask_epi8(block) == 0) {
            // ASCII: well-formed, unless a sequence was left open.
            error = _mm256_or_si256(error, open);
            open = _mm256_setzero_si256();
        } else {
            error = _mm256_or_si256(error, errors(t, block, previous));
            open = _mm256_subs_epu8(block, t.max_tail);
        }
        previous = block;
    }
    // The last bytes, and zeros after them: ASCII, so that a sequence cut
    // off by the end of the text is a sequence too short.
    alignas(32) std::uint8_t tail[32] = {};
    std::memcpy(tail, text + i, len - i);
    error = _mm256_or_si256(error, errors(t, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)), previous));
    return _mm256_testz_si256(error, error) != 0;
}

}  // namespace vorn::core::utf8
