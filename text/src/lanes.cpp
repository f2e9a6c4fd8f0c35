// The vector variants of the lane loop and the choice between them. The
// vector functions carry their instruction set as a target attribute, so
// nothing else in the library is compiled for it and the choice is made
// per call from the CPU flags that libgcc caches at load time.
#include "text/src/lanes.h"

#include <immintrin.h>

#include "core/fatal.h"
#include "text/src/cpu.h"

namespace vorn_text::lanes {
namespace {

constexpr std::uint64_t SIGN = 0x8000000000000000ULL;

}  // namespace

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

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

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
__attribute__((target("avx2")))
void fold_avx2(Minima& m, const std::uint64_t* hashes, std::size_t count) noexcept {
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

bool supported(LaneVariant v) noexcept {
    switch (v) {
        case LaneVariant::portable:
            return true;
        case LaneVariant::avx2:
            return cpu::has_avx2();
        case LaneVariant::avx512:
            return cpu::has_avx512();
    }
    return false;
}

LaneVariant best() noexcept {
    if (supported(LaneVariant::avx512)) return LaneVariant::avx512;
    if (supported(LaneVariant::avx2)) return LaneVariant::avx2;
    return LaneVariant::portable;
}

FoldFn fold_of(LaneVariant v) noexcept {
    VORN_CHECK(supported(v), "lane variant not supported by this CPU");
    switch (v) {
        case LaneVariant::avx512:
            return fold_avx512;
        case LaneVariant::avx2:
            return fold_avx2;
        case LaneVariant::portable:
            break;
    }
    return fold_portable;
}

}  // namespace vorn_text::lanes
