// UTF-8 validation with AVX-512, its byte permutes across the vector (VBMI)
// and GF(2) affine transforms (GFNI), 64 bytes at a time (see
// utf8_kernels.h for the rules and the lookups).
//
// Where a 512-bit instruction runs as two halves (Zen 4), the plain AVX-512
// kernel is held up by its loads, each split across two cache lines, and by
// the vector arithmetic that shares the same units. This one does less of
// both for each block:
// - the previous byte's two nibble lookups are one 128-entry permute
//   (vpermi2b), indexed by that byte less 0x80 with saturation: ASCII and
//   continuation bytes fall into the first half, which holds TWO_CONTS
//   throughout, and the lead bytes C0..FF into the second, which holds the
//   lookups ANDed. An ASCII byte thus counts as a continuation byte before
//   the next one: a continuation byte after it is an error unless a third
//   or fourth byte is expected there, and then the ASCII byte itself already
//   broke the sequence (a lead byte before it, or a byte expected in its
//   own place), so every malformed text still has an error somewhere;
// - the current byte's high nibble is one affine transform, not a shift
//   and a mask;
// - the byte three places back is permuted out of this block and the last,
//   not loaded (loads are the scarcer kind of work here).
// Nothing is read outside the text: the first and the last block are masked
// loads, and their bytes before and after come from permutes.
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

#define VORN_AVX512_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni"), always_inline)) inline

// The ANDed lookups of the previous byte for each lead byte C0..FF.
struct LeadTable {
    alignas(64) std::uint8_t flags[64];
};

constexpr LeadTable lead_table() noexcept {
    using namespace lookup;
    LeadTable t{};
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned b = 0xC0 + i;
        t.flags[i] = PREVIOUS_HIGH[b >> 4] & PREVIOUS_LOW[b & 0x0F];
    }
    return t;
}

constexpr LeadTable LEADS = lead_table();

// Indices for vpermt2b that take the block `n` places back from the last
// block (indices below 64) and this one: byte i from byte i + 64 - n of both.
struct BackIndex {
    alignas(64) std::uint8_t index[64];
};

constexpr BackIndex back_index(unsigned n) noexcept {
    BackIndex b{};
    for (unsigned i = 0; i < 64; ++i) b.index[i] = static_cast<std::uint8_t>(i + 64 - n);
    return b;
}

constexpr BackIndex BACK_1 = back_index(1), BACK_2 = back_index(2), BACK_3 = back_index(3);

// Bits 4..7 of each byte moved to bits 0..3, the rest cleared: each byte of
// the matrix selects the source bits of one result bit, the last byte bit 0's.
constexpr long long HIGH_NIBBLE_MATRIX = 0x1020408000000000;

struct Tables {
    __m512i two_conts, leads, current_high, high_nibble, bit7, third_floor, fourth_floor, max_tail, back1, back2, back3;
};

VORN_AVX512_VBMI __m512i load(const std::uint8_t* p) noexcept { return _mm512_load_si512(p); }

VORN_AVX512_VBMI Tables tables() noexcept {
    using namespace lookup;
    Tables t;
    t.two_conts = _mm512_set1_epi8(static_cast<char>(TWO_CONTS));
    t.leads = load(LEADS.flags);
    t.current_high = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(CURRENT_HIGH)));
    t.high_nibble = _mm512_set1_epi64(HIGH_NIBBLE_MATRIX);
    t.bit7 = _mm512_set1_epi8(static_cast<char>(0x80));
    t.third_floor = _mm512_set1_epi8(static_cast<char>(THIRD_BYTE_FLOOR));
    t.fourth_floor = _mm512_set1_epi8(static_cast<char>(FOURTH_BYTE_FLOOR));
    t.max_tail =
        _mm512_set_epi8(static_cast<char>(MAX_LAST), static_cast<char>(MAX_SECOND_LAST),
                        static_cast<char>(MAX_THIRD_LAST), -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    t.back1 = load(BACK_1.index);
    t.back2 = load(BACK_2.index);
    t.back3 = load(BACK_3.index);
    return t;
}

// vpternlog's truth tables over (a, b, c) = (0xF0, 0xCC, 0xAA).
constexpr int A_OR_B_AND_C = 0xA8, A_OR_B_XOR_C = 0xF6;

// `error` with the malformed pairs and misplaced continuation bytes of
// `block` added, given the same bytes one, two and three places back.
VORN_AVX512_VBMI __m512i check(const Tables& t, __m512i error, __m512i block, __m512i prev1, __m512i prev2,
                               __m512i prev3) noexcept {
    const __m512i previous = _mm512_permutex2var_epi8(t.two_conts, _mm512_subs_epu8(prev1, t.bit7), t.leads);
    const __m512i current = _mm512_shuffle_epi8(t.current_high, _mm512_gf2p8affine_epi64_epi8(block, t.high_nibble, 0));
    // Bit 7 where a third or fourth byte of a sequence must stand.
    const __m512i expected = _mm512_ternarylogic_epi32(_mm512_subs_epu8(prev2, t.third_floor),
                                                       _mm512_subs_epu8(prev3, t.fourth_floor), t.bit7, A_OR_B_AND_C);
    return _mm512_ternarylogic_epi32(error, _mm512_and_si512(previous, current), expected, A_OR_B_XOR_C);
}

// The block after `last`, every byte before it permuted out of both.
VORN_AVX512_VBMI __m512i check_after(const Tables& t, __m512i error, __m512i last, __m512i block) noexcept {
    return check(t, error, block, _mm512_permutex2var_epi8(last, t.back1, block),
                 _mm512_permutex2var_epi8(last, t.back2, block), _mm512_permutex2var_epi8(last, t.back3, block));
}

// The block at p, after `last` (the 64 bytes before p, which may be read).
VORN_AVX512_VBMI __m512i check_at(const Tables& t, __m512i error, __m512i last, __m512i block,
                                  const std::uint8_t* p) noexcept {
    return check(t, error, block, _mm512_loadu_si512(p - 1), _mm512_loadu_si512(p - 2),
                 _mm512_permutex2var_epi8(last, t.back3, block));
}

VORN_AVX512_VBMI __mmask64 first_bytes(std::size_t n) noexcept {
    return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

}  // namespace

__attribute__((target("avx512f,avx512bw,avx512vbmi,gfni"))) bool is_valid_avx512_vbmi(const std::uint8_t* text,
                                                                                      std::size_t len) noexcept {
    if (len == 0) return true;
    const Tables t = tables();
    // The first block, with zeros (ASCII) before it, and after it where the
    // text is shorter.
    std::size_t i = len < 64 ? len : 64;
    __m512i last = _mm512_maskz_loadu_epi8(first_bytes(len), text);
    __m512i error = check_after(t, _mm512_setzero_si512(), _mm512_setzero_si512(), last);
    // Two blocks at a time: one test for ASCII, and the bytes before each
    // half from one block in registers.
    for (; len - i >= 128; i += 128) {
        const std::uint8_t* p = text + i;
        const __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64);
        if (_mm512_movepi8_mask(_mm512_or_si512(a, b)) == 0) {
            // ASCII: well-formed, unless the block before left a sequence open.
            error = _mm512_or_si512(error, _mm512_subs_epu8(last, t.max_tail));
        } else {
            error = check_at(t, error, last, a, p);
            error = check_at(t, error, a, b, p + 64);
        }
        last = b;
    }
    if (len - i >= 64) {
        const __m512i block = _mm512_loadu_si512(text + i);
        error = check_at(t, error, last, block, text + i);
        last = block;
        i += 64;
    }
    // The last bytes, with zeros after them, so that a sequence cut off by
    // the end of the text is a sequence too short (the block is all zeros
    // where the text ends on a block boundary).
    error = check_after(t, error, last, _mm512_maskz_loadu_epi8(first_bytes(len - i), text + i));
    return _mm512_test_epi8_mask(error, error) == 0;
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vorn::core::utf8
