// The AVX-512 kernels: the lane loop eight lanes per instruction; the
// shingle hashes of long text eight stretches of it at a time; and for any
// other text, each shingle folded as the one-pass walk hashes it.
//
// FNV-1a is a chain of dependent multiplies, one per byte, and a loop over
// one word's bytes ends with a branch that mispredicts at about every word.
// Here the text is cut into eight stretches at white space and the three
// open shingle states of each stretch live in one lane of three AVX-512
// registers; every step advances all eight stretches by one byte, with mask
// selects where a word ends instead of branches. A stretch after the first
// starts two words before its cut, so that its third word is the first it
// owns; then the usual rule (a shingle is complete when the word two words
// after its first ends, and is emitted from the third word on) gives every
// shingle exactly once. The hashes come out in another order than the
// one-pass iterator gives them, which a minimum does not see.
#include <immintrin.h>

#include "lanes.h"
#include "spaces.h"

namespace vorn::text::lanes {

// GCC 12's AVX-512 intrinsics pass _mm512_undefined_epi32() as the unused
// merge source, which -Wmaybe-uninitialized reports (GCC bug 105593).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

// One shingle hash into the 16 vectors of minima, 8 lanes per instruction
// (vpmullq, vpminuq).
__attribute__((target("avx512f,avx512dq"), always_inline)) inline void fold_one_avx512(
    __m512i (&mins)[SIGNATURE_LANES / 8], std::uint64_t h, __m512i mul1, __m512i mul2) noexcept {
    const __m512i hv = _mm512_set1_epi64(static_cast<long long>(h ^ (h >> 30)));
#pragma GCC unroll 16
    for (std::size_t i = 0; i < SIGNATURE_LANES / 8; ++i) {
        __m512i z = _mm512_xor_si512(hv, _mm512_load_si512(SEED_SHARES.data() + 8 * i));
        z = _mm512_mullo_epi64(z, mul1);
        z = _mm512_xor_si512(z, _mm512_srli_epi64(z, 27));
        z = _mm512_mullo_epi64(z, mul2);
        z = _mm512_xor_si512(z, _mm512_srli_epi64(z, 31));
        mins[i] = _mm512_min_epu64(mins[i], z);
    }
}

}  // namespace

// AVX-512: the 16 running minima stay in registers for the whole batch.
__attribute__((target("avx512f,avx512dq")))
void fold_avx512(Minima& m, const std::uint64_t* hashes, std::size_t count) noexcept {
    __m512i mins[SIGNATURE_LANES / 8];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < SIGNATURE_LANES / 8; ++i) mins[i] = _mm512_load_si512(m.lane + 8 * i);
    const __m512i mul1 = _mm512_set1_epi64(static_cast<long long>(MIX_MUL1));
    const __m512i mul2 = _mm512_set1_epi64(static_cast<long long>(MIX_MUL2));
    for (std::size_t k = 0; k < count; ++k) fold_one_avx512(mins, hashes[k], mul1, mul2);
#pragma GCC unroll 16
    for (std::size_t i = 0; i < SIGNATURE_LANES / 8; ++i) _mm512_store_si512(m.lane + 8 * i, mins[i]);
}

namespace {

constexpr std::size_t STRETCHES = 8;
// Below this the cutting costs more than it saves.
constexpr std::size_t MIN_TEXT = 1024;

struct Stretch {
    std::size_t begin, end;
};

// The start of the word two words before the white space byte at `cut`, or
// false when there are not two words before it.
bool two_words_back(const std::uint8_t* t, std::size_t cut, std::size_t& start) noexcept {
    std::size_t q = cut;
    for (int word = 0; word < 2; ++word) {
        while (q != 0 && spaces::is_ascii_space(t[q - 1])) --q;
        if (q == 0) return false;
        while (q != 0 && !spaces::is_ascii_space(t[q - 1])) --q;
    }
    start = q;
    return true;
}

// Cuts at the first white space at or after each eighth of the text; each
// stretch but the last ends just after its cut, so its last word is closed.
bool cut(const std::uint8_t* t, std::size_t n, Stretch (&s)[STRETCHES]) noexcept {
    std::size_t begin = 0, after_cut = 0;
    for (std::size_t j = 0; j + 1 < STRETCHES; ++j) {
        std::size_t c = n / STRETCHES * (j + 1);
        if (c < after_cut) c = after_cut;
        while (c < n && !spaces::is_ascii_space(t[c])) ++c;
        if (c >= n) return false;
        s[j] = {begin, c + 1};
        after_cut = c + 1;
        if (!two_words_back(t, c, begin)) return false;
    }
    s[STRETCHES - 1] = {begin, n};
    return true;
}

// Whether the valid UTF-8 [p, p + n) holds white space outside ASCII; only
// the lead bytes C2 and E1..E3 can start it.
__attribute__((target("avx512f,avx512bw"))) bool has_wide_space(const std::uint8_t* p, std::size_t n) noexcept {
    const __m512i c2 = _mm512_set1_epi8(static_cast<char>(0xC2)), e1 = _mm512_set1_epi8(static_cast<char>(0xE1));
    const __m512i two = _mm512_set1_epi8(2);
    std::size_t i = 0;
    for (; n - i >= 64; i += 64) {
        const __m512i v = _mm512_loadu_si512(p + i);
        __mmask64 lead = _mm512_cmpeq_epi8_mask(v, c2) | _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, e1), two);
        for (; lead != 0; lead &= lead - 1) {
            if (spaces::wide_space_length(p + i + __builtin_ctzll(lead)) != 0) return true;
        }
    }
    for (; i < n; ++i) {
        if ((p[i] == 0xC2 || (p[i] >= 0xE1 && p[i] <= 0xE3)) && spaces::wide_space_length(p + i) != 0) return true;
    }
    return false;
}

// One stretch's states, for the bytes left after the vector steps.
struct Scalar {
    std::uint64_t two_back, one_back, current, words;
    bool in_word;
};

// The scalar form of one vector step (see the loop below).
inline void step(Scalar& h, std::uint64_t x, std::uint64_t* out, std::size_t& n) noexcept {
    bool space = spaces::is_ascii_space(static_cast<std::uint8_t>(x));
    if (space && !h.in_word) return;
    if (space) {
        if (h.words >= SHINGLE_WORDS - 1) out[n++] = h.two_back;
        ++h.words;
        h.two_back = (h.one_back ^ 0x20) * FNV_PRIME;
        h.one_back = (h.current ^ 0x20) * FNV_PRIME;
        h.current = FNV_OFFSET;
    } else {
        h.two_back = (h.two_back ^ x) * FNV_PRIME;
        h.one_back = (h.one_back ^ x) * FNV_PRIME;
        h.current = (h.current ^ x) * FNV_PRIME;
    }
    h.in_word = !space;
}

}  // namespace

__attribute__((target("avx512f,avx512dq,avx512bw,popcnt")))
bool fold_stretches_avx512(Minima& m, const std::uint8_t* t, std::size_t n, std::uint64_t& word_count) noexcept {
    // Bytes outside ASCII are word bytes here; white space outside ASCII
    // (rare) is left to the one-pass iterator.
    if (n < MIN_TEXT || has_wide_space(t, n)) return false;
    Stretch s[STRETCHES];
    if (!cut(t, n, s)) return false;

    // Room for a batch and one more block's hashes: a block of steps ends
    // before the batch is folded, so that nothing in the steps calls out and
    // their constants stay in registers.
    constexpr std::size_t BATCH = 256;
    std::uint64_t out[BATCH + 8 * STRETCHES];
    std::size_t count = 0;

    // The vector steps take 8 bytes of every stretch at a time, as long as
    // the shortest stretch has 8 more.
    std::size_t shortest = SIZE_MAX;
    alignas(64) std::uint64_t pos[STRETCHES];
    for (std::size_t j = 0; j < STRETCHES; ++j) {
        pos[j] = s[j].begin;
        std::size_t len = s[j].end - s[j].begin;
        if (len < shortest) shortest = len;
    }
    const std::size_t blocks = shortest / 8;

    const __m512i space_bits = _mm512_set1_epi64(static_cast<long long>(spaces::ASCII_SPACE_BITS));
    const __m512i one = _mm512_set1_epi64(1), two = _mm512_set1_epi64(2), low_byte = _mm512_set1_epi64(0xFF);
    const __m512i blank = _mm512_set1_epi64(0x20), prime = _mm512_set1_epi64(static_cast<long long>(FNV_PRIME));
    const __m512i offset = _mm512_set1_epi64(static_cast<long long>(FNV_OFFSET)), eight = _mm512_set1_epi64(8);
    __m512i at = _mm512_load_si512(pos);
    __m512i two_back = _mm512_setzero_si512(), one_back = _mm512_setzero_si512(), current = offset;
    __m512i words = _mm512_setzero_si512();
    __mmask8 in_word = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
        __m512i data = _mm512_i64gather_epi64(at, t, 1);
        at = _mm512_add_epi64(at, eight);
        for (int b = 0; b < 8; ++b) {
            const __m512i x = _mm512_and_si512(data, low_byte);
            data = _mm512_srli_epi64(data, 8);
            // A variable shift of 64 or more gives 0: no byte above 0x3F is white space.
            const __mmask8 space = _mm512_test_epi64_mask(_mm512_srlv_epi64(space_bits, x), one);
            const __mmask8 close = static_cast<__mmask8>(space & in_word);
            // White space after white space changes nothing.
            const __mmask8 update = static_cast<__mmask8>(~space | in_word);
            const __mmask8 emit = _mm512_mask_cmpge_epu64_mask(close, words, two);
            _mm512_storeu_si512(out + count, _mm512_maskz_compress_epi64(emit, two_back));
            count += static_cast<std::size_t>(__builtin_popcount(emit));
            words = _mm512_mask_add_epi64(words, close, words, one);
            // A word byte x goes into each state; where a word closes, the
            // next younger state takes the joining space instead.
            const __m512i into_two = _mm512_mask_xor_epi64(_mm512_xor_si512(two_back, x), close, one_back, blank);
            const __m512i into_one = _mm512_mask_xor_epi64(_mm512_xor_si512(one_back, x), close, current, blank);
            two_back = _mm512_mask_mullo_epi64(two_back, update, into_two, prime);
            one_back = _mm512_mask_mullo_epi64(one_back, update, into_one, prime);
            current = _mm512_mask_mullo_epi64(current, update, _mm512_xor_si512(current, x), prime);
            current = _mm512_mask_mov_epi64(current, close, offset);
            in_word = static_cast<__mmask8>(~space);
        }
        if (count >= BATCH) {
            fold_avx512(m, out, count);
            count = 0;
        }
    }

    // The rest of each stretch, byte by byte.
    alignas(64) std::uint64_t v_two[STRETCHES], v_one[STRETCHES], v_current[STRETCHES], v_words[STRETCHES];
    _mm512_store_si512(v_two, two_back);
    _mm512_store_si512(v_one, one_back);
    _mm512_store_si512(v_current, current);
    _mm512_store_si512(v_words, words);
    std::uint64_t total_words = 0;
    for (std::size_t j = 0; j < STRETCHES; ++j) {
        Scalar h{v_two[j], v_one[j], v_current[j], v_words[j], ((in_word >> j) & 1) != 0};
        for (std::size_t i = s[j].begin + 8 * blocks; i < s[j].end; ++i) {
            step(h, t[i], out, count);
            if (count >= BATCH) {
                fold_avx512(m, out, count);
                count = 0;
            }
        }
        if (h.in_word) step(h, ' ', out, count);  // a text that does not end with white space
        // Every stretch after the first repeats two words of the one before.
        total_words += j == 0 ? h.words : h.words - 2;
    }
    fold_avx512(m, out, count);
    // Fewer than three words emit nothing; the one shorter shingle is left to
    // the one-pass iterator.
    word_count = total_words;
    return total_words >= SHINGLE_WORDS;
}

namespace {

// The one-pass iterator's hashes folded as they come, with the minima in
// registers: each fold's vector work is under way while the next word is
// hashed (and while the branch at its end recovers from a misprediction).
__attribute__((target("avx512f,avx512dq")))
std::uint64_t fold_one_pass_avx512(Minima& m, const std::uint8_t* text, std::size_t len) noexcept {
    __m512i mins[SIGNATURE_LANES / 8];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < SIGNATURE_LANES / 8; ++i) mins[i] = _mm512_load_si512(m.lane + 8 * i);
    const __m512i mul1 = _mm512_set1_epi64(static_cast<long long>(MIX_MUL1));
    const __m512i mul2 = _mm512_set1_epi64(static_cast<long long>(MIX_MUL2));
    Shingles shingles(text, len);
    for (std::uint64_t h; shingles.next(h);) fold_one_avx512(mins, h, mul1, mul2);
#pragma GCC unroll 16
    for (std::size_t i = 0; i < SIGNATURE_LANES / 8; ++i) _mm512_store_si512(m.lane + 8 * i, mins[i]);
    return shingles.words();
}

}  // namespace

std::uint64_t fold_text_avx512(Minima& m, const std::uint8_t* text, std::size_t len) noexcept {
    std::uint64_t words;
    if (fold_stretches_avx512(m, text, len, words)) return words;
    return fold_one_pass_avx512(m, text, len);
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vorn::text::lanes
