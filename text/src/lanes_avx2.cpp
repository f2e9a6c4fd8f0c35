// The AVX2 kernel of the lane loop: four lanes per instruction.
#include <immintrin.h>

#include "lanes.h"

namespace vorn::text::lanes {
namespace {

constexpr std::uint64_t SIGN = 0x8000000000000000ULL;

// 64 x 64 -> low 64 bits for a constant split into its 32-bit halves (AVX2
// has no 64-bit multiply): lo*lo + ((hi*lo + lo*hi) << 32).
__attribute__((target("avx2"))) inline __m256i mul64(__m256i a, __m256i b_lo, __m256i b_hi) noexcept {
    __m256i low = _mm256_mul_epu32(a, b_lo);
    __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b_lo), _mm256_mul_epu32(a, b_hi));
    return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

}  // namespace

// AVX2: 4 lanes per instruction. Sixteen registers cannot hold 32 vectors of
// minima, so the loop runs over lane groups outside and over (a chunk of)
// the hashes inside; unsigned order is signed order with the top bit flipped.
__attribute__((target("avx2"))) void fold_avx2(Minima& m, const std::uint64_t* hashes, std::size_t count) noexcept {
    constexpr std::size_t CHUNK = 64;
    const __m256i mul1_lo = _mm256_set1_epi64x(static_cast<long long>(MIX_MUL1 & 0xFFFFFFFFu));
    const __m256i mul1_hi = _mm256_set1_epi64x(static_cast<long long>(MIX_MUL1 >> 32));
    const __m256i mul2_lo = _mm256_set1_epi64x(static_cast<long long>(MIX_MUL2 & 0xFFFFFFFFu));
    const __m256i mul2_hi = _mm256_set1_epi64x(static_cast<long long>(MIX_MUL2 >> 32));
    const __m256i sign = _mm256_set1_epi64x(static_cast<long long>(SIGN));
    std::uint64_t shares[CHUNK];
    while (count != 0) {
        std::size_t n = count < CHUNK ? count : CHUNK;
        for (std::size_t k = 0; k < n; ++k) shares[k] = hashes[k] ^ (hashes[k] >> 30);
        for (std::size_t i = 0; i < SIGNATURE_LANES; i += 4) {
            auto* lane = reinterpret_cast<__m256i*>(m.lane + i);
            const __m256i seed = _mm256_load_si256(reinterpret_cast<const __m256i*>(SEED_SHARES.data() + i));
            __m256i min = _mm256_xor_si256(_mm256_load_si256(lane), sign);
            for (std::size_t k = 0; k < n; ++k) {
                __m256i z = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<long long>(shares[k])), seed);
                z = mul64(z, mul1_lo, mul1_hi);
                z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 27));
                z = mul64(z, mul2_lo, mul2_hi);
                z = _mm256_xor_si256(_mm256_xor_si256(z, _mm256_srli_epi64(z, 31)), sign);
                min = _mm256_blendv_epi8(min, z, _mm256_cmpgt_epi64(min, z));
            }
            _mm256_store_si256(lane, _mm256_xor_si256(min, sign));
        }
        hashes += n;
        count -= n;
    }
}

void fold_piece_avx2(Minima& m, Walk& w, const std::uint8_t* text, std::size_t len,
                     core::Vec<std::uint64_t>* also) noexcept {
    fold_piece_in_batches<fold_avx2>(m, w, text, len, also);
}

}  // namespace vorn::text::lanes
