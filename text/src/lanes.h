// The MinHash lane loop, in one variant per instruction set. Every variant
// gives the same minima; they differ only in how many lanes one instruction
// handles. The variant is chosen per call from the CPU flags that the
// toolchain's runtime caches at load time (no cpuid per call, no mutable
// state of the library's own).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "text/text.h"

namespace vorn_text::lanes {

// The seeds, and each seed's share of the first xor-shift of mix64:
// (h ^ s) ^ ((h ^ s) >> 30) == (h ^ h >> 30) ^ (s ^ s >> 30), since a logical
// shift distributes over xor. The lane loop starts from the second half.
constexpr std::array<std::uint64_t, SIGNATURE_LANES> make_seeds() noexcept {
    std::array<std::uint64_t, SIGNATURE_LANES> seeds{};
    std::uint64_t state = SEED_STATE;
    for (std::uint64_t& seed : seeds) {
        state += SEED_INCREMENT;
        seed = mix64(state);
    }
    return seeds;
}
inline constexpr std::array<std::uint64_t, SIGNATURE_LANES> SEEDS = make_seeds();

constexpr std::array<std::uint64_t, SIGNATURE_LANES> make_seed_shares() noexcept {
    std::array<std::uint64_t, SIGNATURE_LANES> shares{};
    for (std::size_t i = 0; i < SIGNATURE_LANES; ++i) shares[i] = SEEDS[i] ^ (SEEDS[i] >> 30);
    return shares;
}
// 64-byte aligned for whole-vector loads.
alignas(64) inline constexpr std::array<std::uint64_t, SIGNATURE_LANES> SEED_SHARES = make_seed_shares();

// The running minima of the 128 lanes.
struct alignas(64) Minima {
    std::uint64_t lane[SIGNATURE_LANES];
};

inline void reset(Minima& m) noexcept {
    for (std::uint64_t& v : m.lane) v = UINT64_MAX;
}

// Folds `count` shingle hashes into the minima.
using FoldFn = void (*)(Minima& m, const std::uint64_t* hashes, std::size_t count) noexcept;

void fold_portable(Minima& m, const std::uint64_t* hashes, std::size_t count) noexcept;
void fold_avx2(Minima& m, const std::uint64_t* hashes, std::size_t count) noexcept;
void fold_avx512(Minima& m, const std::uint64_t* hashes, std::size_t count) noexcept;

// Folds the shingles of a text of at least 1 KiB without white space outside
// ASCII (nearly every long text), hashing eight stretches of it at once;
// false, with the minima untouched, for any other text or when it cannot be
// cut into stretches. Needs the AVX-512 variant.
bool fold_stretches_avx512(Minima& m, const std::uint8_t* text, std::size_t len) noexcept;

// Whether this CPU (and its operating system) can run the variant.
bool supported(LaneVariant v) noexcept;

// The fastest variant this CPU supports.
LaneVariant best() noexcept;

// The fold of a variant; the variant must be supported.
FoldFn fold_of(LaneVariant v) noexcept;

}  // namespace vorn_text::lanes
