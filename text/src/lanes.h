// The MinHash lane loop, one kernel per instruction set (lanes_portable.cpp,
// lanes_avx2.cpp, lanes_avx512.cpp). Every kernel gives the same minima; they
// differ only in how many lanes one instruction handles and in how they
// hash the shingles. vorn/core/cpu.h chooses among them per call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "shingles.h"
#include "vorn/core/alloc.h"
#include "vorn/core/cpu.h"
#include "vorn/text/text.h"

namespace vorn::text::lanes {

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

// Folds `count` shingle hashes into the minima.
using FoldFn = void (*)(Minima& m, const std::uint64_t* hashes, std::size_t count) noexcept;

void fold_portable(Minima& m, const std::uint64_t* hashes, std::size_t count) noexcept;
void fold_avx2(Minima& m, const std::uint64_t* hashes, std::size_t count) noexcept;
void fold_avx512(Minima& m, const std::uint64_t* hashes, std::size_t count) noexcept;

inline constexpr core::cpu::Kernels<FoldFn> FOLD = {fold_portable, fold_avx2, fold_avx512};

// Folds the shingles that the piece [text, text + len) of a text completes,
// walking on from `w`; with `also`, their hashes are appended there too.
using FoldPieceFn = void (*)(Minima& m, Walk& w, const std::uint8_t* text, std::size_t len,
                             core::Vec<std::uint64_t>* also) noexcept;

void fold_piece_portable(Minima& m, Walk& w, const std::uint8_t* text, std::size_t len,
                         core::Vec<std::uint64_t>* also) noexcept;
void fold_piece_avx2(Minima& m, Walk& w, const std::uint8_t* text, std::size_t len,
                     core::Vec<std::uint64_t>* also) noexcept;
void fold_piece_avx512(Minima& m, Walk& w, const std::uint8_t* text, std::size_t len,
                       core::Vec<std::uint64_t>* also) noexcept;

inline constexpr core::cpu::Kernels<FoldPieceFn> FOLD_PIECE = {fold_piece_portable, fold_piece_avx2, fold_piece_avx512};

// The walk over a piece, its hashes folded by `Fold` in batches that keep
// the minima in vector registers across many shingles.
template <FoldFn Fold>
void fold_piece_in_batches(Minima& m, Walk& w, const std::uint8_t* text, std::size_t len,
                           core::Vec<std::uint64_t>* also) noexcept {
    constexpr std::size_t BATCH = 128;
    std::uint64_t batch[BATCH];
    std::size_t n = 0;
    walk(w, text, text + len, [&](std::uint64_t h) {
        batch[n++] = h;
        if (n == BATCH) {
            Fold(m, batch, BATCH);
            if (also != nullptr) also->extend(batch, BATCH);
            n = 0;
        }
    });
    if (n != 0) Fold(m, batch, n);
    if (n != 0 && also != nullptr) also->extend(batch, n);
}

// The end of a text walked piece by piece: folds the shingles its end
// completes (appending them to `also` too); returns the word count.
inline std::uint64_t fold_end(Minima& m, Walk& w, core::cpu::Isa isa,
                              core::Vec<std::uint64_t>* also = nullptr) noexcept {
    const FoldFn fold = FOLD.of(isa);
    return walk_end(w, [&](std::uint64_t h) {
        fold(m, &h, 1);
        if (also != nullptr) also->push(h);
    });
}

// Hashes the piece [text, text + len) (at least 1 KiB, no white space
// outside ASCII) eight stretches at a time, walking on from `w`, and folds
// the shingles it completes; false, with `m` and `w` untouched, when it
// cannot be cut into stretches. Needs AVX-512. With `also`, the hashes are
// appended there too.
bool fold_stretches_avx512(Minima& m, Walk& w, const std::uint8_t* text, std::size_t len,
                           core::Vec<std::uint64_t>* also = nullptr) noexcept;

}  // namespace vorn::text::lanes
