// UTF-8 validation with AVX2, 32 bytes at a time (see utf8_kernels.h). The
// bytes one, two and three places back are loaded from memory, shifted by
// their address rather than by shuffles, which are the scarce kind of
// instruction here.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "utf8_kernels.h"

namespace vorn::core::utf8 {
namespace {

#define VORN_AVX2 __attribute__((target("avx2"), always_inline)) inline

struct Tables {
    __m256i previous_high, previous_low, current_high, low_nibble, third_floor, fourth_floor, bit7, max_tail;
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
    t.bit7 = _mm256_set1_epi8(static_cast<char>(0x80));
    t.max_tail = _mm256_set_epi8(static_cast<char>(MAX_LAST), static_cast<char>(MAX_SECOND_LAST),
                                 static_cast<char>(MAX_THIRD_LAST), -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    return t;
}

VORN_AVX2 __m256i load(const std::uint8_t* p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// `error` with the malformed pairs and misplaced continuation bytes of the
// 32 bytes at p added, where p[-3, 32) may be read.
VORN_AVX2 __m256i check_at(const Tables& t, __m256i error, const std::uint8_t* p) noexcept {
    const __m256i block = load(p), prev1 = load(p - 1);
    const __m256i high1 = _mm256_and_si256(_mm256_srli_epi16(prev1, 4), t.low_nibble);
    const __m256i low1 = _mm256_and_si256(prev1, t.low_nibble);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(block, 4), t.low_nibble);
    const __m256i pairs = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(t.previous_high, high1), _mm256_shuffle_epi8(t.previous_low, low1)),
        _mm256_shuffle_epi8(t.current_high, high));
    // Bit 7 where a third or fourth byte of a sequence must stand.
    const __m256i third_or_fourth =
        _mm256_or_si256(_mm256_subs_epu8(load(p - 2), t.third_floor), _mm256_subs_epu8(load(p - 3), t.fourth_floor));
    const __m256i expected = _mm256_and_si256(third_or_fourth, t.bit7);
    return _mm256_or_si256(error, _mm256_xor_si256(pairs, expected));
}

}  // namespace

__attribute__((target("avx2"))) bool is_valid_avx2(const std::uint8_t* text, std::size_t len) noexcept {
    if (len == 0) return true;
    const Tables t = tables();
    // The first bytes from a copy with zeros (ASCII) before and after them:
    // nothing comes before the text, and a text of fewer than 32 bytes ends
    // in a sequence too short if it is cut off.
    alignas(32) std::uint8_t head[64] = {};
    const std::size_t first = std::min<std::size_t>(len, 32);
    std::memcpy(head + 32, text, first);
    __m256i error = check_at(t, _mm256_setzero_si256(), head + 32);
    if (len < 32) return _mm256_testz_si256(error, error) != 0;

    std::size_t i = 32;
    for (; len - i >= 32; i += 32) {
        const __m256i block = load(text + i);
        if (_mm256_movemask_epi8(block) == 0) {
            // ASCII: well-formed, unless the block before left a sequence
            // open (looked at here, not after every block that is not ASCII).
            error = _mm256_or_si256(error, _mm256_subs_epu8(load(text + i - 32), t.max_tail));
            continue;
        }
        error = check_at(t, error, text + i);
    }
    // The last bytes and the three before them, with zeros after them, so
    // that a sequence cut off by the end of the text is a sequence too short.
    alignas(32) std::uint8_t tail[64] = {};
    std::memcpy(tail, text + i - 3, len - i + 3);
    error = check_at(t, error, tail + 3);
    return _mm256_testz_si256(error, error) != 0;
}

}  // namespace vorn::core::utf8
