// The AVX-512 kernels: the lane loop eight lanes per instruction; the
// shingle hashes of long stretches of text eight stretches of it at a time;
// and for any other text, each shingle folded as the walk hashes it.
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
// shingle exactly once. The first stretch goes on from the walk's state, and
// the walk goes on from the last one's. The hashes come out in another
// order than the walk gives them, which a minimum does not see.
//
// The steps know white space only in ASCII: white space outside it (rare)
// is found first, and the text around it walked one word at a time.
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
__attribute__((target("avx512f,avx512dq"))) void fold_avx512(Minima& m, const std::uint64_t* hashes,
                                                             std::size_t count) noexcept {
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
// false when there are not two whole words before it (the first word of a
// piece that begins inside a word is not whole).
bool two_words_back(const std::uint8_t* t, std::size_t cut, bool open_start, std::size_t& start) noexcept {
    std::size_t q = cut;
    for (int word = 0; word < 2; ++word) {
        while (q != 0 && spaces::is_ascii_space(t[q - 1])) --q;
        if (q == 0) return false;
        while (q != 0 && !spaces::is_ascii_space(t[q - 1])) --q;
    }
    if (q == 0 && open_start) return false;
    start = q;
    return true;
}

// Cuts at the first white space at or after each eighth of the text; each
// stretch but the last ends just after its cut, so its last word is closed.
bool cut(const std::uint8_t* t, std::size_t n, bool open_start, Stretch (&s)[STRETCHES]) noexcept {
    std::size_t begin = 0, after_cut = 0;
    for (std::size_t j = 0; j + 1 < STRETCHES; ++j) {
        std::size_t c = n / STRETCHES * (j + 1);
        if (c < after_cut) c = after_cut;
        while (c < n && !spaces::is_ascii_space(t[c])) ++c;
        if (c >= n) return false;
        s[j] = {begin, c + 1};
        after_cut = c + 1;
        if (!two_words_back(t, c, open_start, begin)) return false;
    }
    s[STRETCHES - 1] = {begin, n};
    return true;
}

// The first white space code point outside ASCII at or after p in the valid
// UTF-8 [p, end), or end. Its lead byte is C2, E1, E2 or E3; the bytes
// after it are compared a vector at a time too.
__attribute__((target("avx512f,avx512bw"))) const std::uint8_t* next_wide_space(const std::uint8_t* p,
                                                                                const std::uint8_t* end) noexcept {
#define VORN_BYTES(b) _mm512_set1_epi8(static_cast<char>(b))
    const __m512i c2 = VORN_BYTES(0xC2), e1 = VORN_BYTES(0xE1), e2 = VORN_BYTES(0xE2), e3 = VORN_BYTES(0xE3);
    const __m512i x80 = VORN_BYTES(0x80), x81 = VORN_BYTES(0x81), x85 = VORN_BYTES(0x85), x8a = VORN_BYTES(0x8A);
    const __m512i x9a = VORN_BYTES(0x9A), x9f = VORN_BYTES(0x9F), xa0 = VORN_BYTES(0xA0), xa8 = VORN_BYTES(0xA8);
    const __m512i xa9 = VORN_BYTES(0xA9), xaf = VORN_BYTES(0xAF), two = VORN_BYTES(2);
#undef VORN_BYTES
    // The vectors read two bytes past the 64 they test.
    while (end - p >= 66) {
        const __m512i b0 = _mm512_loadu_si512(p);
        const __mmask64 lead = _mm512_cmpeq_epi8_mask(b0, c2) | _mm512_cmple_epu8_mask(_mm512_sub_epi8(b0, e1), two);
        if (lead != 0) {
            const __m512i b1 = _mm512_loadu_si512(p + 1), b2 = _mm512_loadu_si512(p + 2);
            const __mmask64 second_80 = _mm512_cmpeq_epi8_mask(b1, x80);
            const __mmask64 third_80 = _mm512_cmpeq_epi8_mask(b2, x80);
            // U+0085, U+00A0
            __mmask64 white =
                _mm512_cmpeq_epi8_mask(b0, c2) & (_mm512_cmpeq_epi8_mask(b1, x85) | _mm512_cmpeq_epi8_mask(b1, xa0));
            // U+1680
            white |= _mm512_cmpeq_epi8_mask(b0, e1) & _mm512_cmpeq_epi8_mask(b1, x9a) & third_80;
            // U+2000..U+200A, U+2028, U+2029, U+202F; U+205F
            white |= _mm512_cmpeq_epi8_mask(b0, e2) &
                     ((second_80 & (_mm512_cmple_epu8_mask(b2, x8a) | _mm512_cmpeq_epi8_mask(b2, xa8) |
                                    _mm512_cmpeq_epi8_mask(b2, xa9) | _mm512_cmpeq_epi8_mask(b2, xaf))) |
                      (_mm512_cmpeq_epi8_mask(b1, x81) & _mm512_cmpeq_epi8_mask(b2, x9f)));
            // U+3000
            white |= _mm512_cmpeq_epi8_mask(b0, e3) & second_80 & third_80;
            if (white != 0) return p + __builtin_ctzll(white);
        }
        p += 64;
    }
    for (; p < end; ++p) {
        if ((*p == 0xC2 || (*p >= 0xE1 && *p <= 0xE3)) && spaces::wide_space_length(p) != 0) return p;
    }
    return end;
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

// The walk over [p, end), each shingle folded as it is hashed, with the
// minima in registers: each fold's vector work is under way while the next
// word is hashed (and while the branch at its end recovers from a
// misprediction).
__attribute__((target("avx512f,avx512dq"))) void walk_avx512(Minima& m, Walk& w, const std::uint8_t* p,
                                                             const std::uint8_t* end,
                                                             core::Vec<std::uint64_t>* also) noexcept {
    __m512i mins[SIGNATURE_LANES / 8];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < SIGNATURE_LANES / 8; ++i) mins[i] = _mm512_load_si512(m.lane + 8 * i);
    const __m512i mul1 = _mm512_set1_epi64(static_cast<long long>(MIX_MUL1));
    const __m512i mul2 = _mm512_set1_epi64(static_cast<long long>(MIX_MUL2));
    PieceWalk piece(w, p, end);
    if (also == nullptr) {  // a loop without a call, so the minima stay in registers
        for (std::uint64_t h; piece.next(h);) fold_one_avx512(mins, h, mul1, mul2);
    } else {
        for (std::uint64_t h; piece.next(h);) {
            fold_one_avx512(mins, h, mul1, mul2);
            also->push(h);
        }
    }
#pragma GCC unroll 16
    for (std::size_t i = 0; i < SIGNATURE_LANES / 8; ++i) _mm512_store_si512(m.lane + 8 * i, mins[i]);
}

}  // namespace

__attribute__((target("avx512f,avx512dq,avx512bw,popcnt"))) bool fold_stretches_avx512(
    Minima& m, Walk& w, const std::uint8_t* t, std::size_t n, core::Vec<std::uint64_t>* also) noexcept {
    if (n < MIN_TEXT) return false;
    Stretch s[STRETCHES];
    if (!cut(t, n, w.in_word, s)) return false;

    // Room for a batch and one more block's hashes: a block of steps ends
    // before the batch is folded, so that nothing in the steps calls out and
    // their constants stay in registers.
    constexpr std::size_t BATCH = 256;
    std::uint64_t out[BATCH + 8 * STRETCHES];
    std::size_t count = 0;

    // The vector steps take 8 bytes of every stretch at a time, as long as
    // the shortest stretch has 8 more. The first stretch goes on from the
    // walk, the others start afresh.
    std::size_t shortest = SIZE_MAX;
    alignas(64) std::uint64_t pos[STRETCHES], v_two[STRETCHES] = {w.two_back}, v_one[STRETCHES] = {w.one_back};
    alignas(64) std::uint64_t v_current[STRETCHES], v_words[STRETCHES] = {w.words};
    for (std::size_t j = 0; j < STRETCHES; ++j) {
        pos[j] = s[j].begin;
        v_current[j] = j == 0 ? w.current : FNV_OFFSET;
        std::size_t len = s[j].end - s[j].begin;
        if (len < shortest) shortest = len;
    }
    const std::size_t blocks = shortest / 8;

    const __m512i space_bits = _mm512_set1_epi64(static_cast<long long>(spaces::ASCII_SPACE_BITS));
    const __m512i one = _mm512_set1_epi64(1), two = _mm512_set1_epi64(2), low_byte = _mm512_set1_epi64(0xFF);
    const __m512i blank = _mm512_set1_epi64(0x20), prime = _mm512_set1_epi64(static_cast<long long>(FNV_PRIME));
    const __m512i offset = _mm512_set1_epi64(static_cast<long long>(FNV_OFFSET)), eight = _mm512_set1_epi64(8);
    __m512i at = _mm512_load_si512(pos);
    __m512i two_back = _mm512_load_si512(v_two), one_back = _mm512_load_si512(v_one);
    __m512i current = _mm512_load_si512(v_current), words = _mm512_load_si512(v_words);
    __mmask8 in_word = w.in_word ? 1 : 0;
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
            if (also != nullptr) also->extend(out, count);
            count = 0;
        }
    }

    // The rest of each stretch, byte by byte.
    _mm512_store_si512(v_two, two_back);
    _mm512_store_si512(v_one, one_back);
    _mm512_store_si512(v_current, current);
    _mm512_store_si512(v_words, words);
    std::uint64_t total_words = 0;
    Scalar h{};
    for (std::size_t j = 0; j < STRETCHES; ++j) {
        h = {v_two[j], v_one[j], v_current[j], v_words[j], ((in_word >> j) & 1) != 0};
        for (std::size_t i = s[j].begin + 8 * blocks; i < s[j].end; ++i) {
            step(h, t[i], out, count);
            if (count >= BATCH) {
                fold_avx512(m, out, count);
                if (also != nullptr) also->extend(out, count);
                count = 0;
            }
        }
        // Every stretch after the first repeats two words of the one before.
        total_words += j == 0 ? h.words : h.words - 2;
    }
    fold_avx512(m, out, count);
    if (also != nullptr && count != 0) also->extend(out, count);
    // The walk goes on from the last stretch, which may end inside a word.
    w.two_back = h.two_back, w.one_back = h.one_back, w.current = h.current;
    w.words = total_words;
    w.in_word = h.in_word;
    return true;
}

void fold_piece_avx512(Minima& m, Walk& w, const std::uint8_t* text, std::size_t len,
                       core::Vec<std::uint64_t>* also) noexcept {
    const std::uint8_t* p = text;
    const std::uint8_t* const end = text + len;
    while (p < end) {
        // Walk up to the next MIN_TEXT bytes without white space outside
        // ASCII, and hash those eight stretches at a time.
        const std::uint8_t* gap = p;
        const std::uint8_t* wide = next_wide_space(gap, end);
        while (wide != end && static_cast<std::size_t>(wide - gap) < MIN_TEXT) {
            gap = wide + spaces::wide_space_length(wide);
            wide = next_wide_space(gap, end);
        }
        if (static_cast<std::size_t>(wide - gap) < MIN_TEXT) gap = wide;
        if (gap != p) walk_avx512(m, w, p, gap, also);
        if (gap != wide && !fold_stretches_avx512(m, w, gap, static_cast<std::size_t>(wide - gap), also)) {
            walk_avx512(m, w, gap, wide, also);
        }
        p = wide;  // the white space there begins the next walk
    }
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vorn::text::lanes
