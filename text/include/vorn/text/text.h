// vorn::text: canonical text, shingles and the MinHash lanes. Every function
// takes text that is already known to be valid UTF-8: the only validation
// happens at the library's boundary (vorn/core/utf8.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/core/alloc.h"
#include "vorn/core/cpu.h"
#include "vorn/unicode/lowercase_nfc.h"

namespace vorn::text {

// Lanes of a signature; the count is part of the format.
inline constexpr std::size_t SIGNATURE_LANES = 128;
// Words per shingle (fewer only for texts of one or two words).
inline constexpr std::size_t SHINGLE_WORDS = 3;

// FNV-1a 64, the shingle hash: offset basis and prime.
inline constexpr std::uint64_t FNV_OFFSET = 0xCBF29CE484222325ULL;
inline constexpr std::uint64_t FNV_PRIME = 0x100000001B3ULL;

// MinHash seeds: the first outputs of a SplitMix64 generator whose state
// starts at "TEXTMH64" (ASCII, most significant byte first), stepping by the
// golden-ratio increment.
inline constexpr std::uint64_t SEED_STATE = 0x544558544D483634ULL;
inline constexpr std::uint64_t SEED_INCREMENT = 0x9E3779B97F4A7C15ULL;

// The SplitMix64 finaliser and its two multipliers.
inline constexpr std::uint64_t MIX_MUL1 = 0xBF58476D1CE4E5B9ULL;
inline constexpr std::uint64_t MIX_MUL2 = 0x94D049BB133111EBULL;
constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * MIX_MUL1;
    z = (z ^ (z >> 27)) * MIX_MUL2;
    return z ^ (z >> 31);
}

// Exactly the 25 code points of the Unicode White_Space property.
bool is_white_space(std::uint32_t cp) noexcept;

// The length of the text without its trailing white space, which never
// reaches the canonical text.
std::size_t without_trailing_space(const std::uint8_t* text, std::size_t len) noexcept;

// Appends the canonical text of a text that ends in no white space: NFC,
// full lowercase with Final_Sigma, one line feed. Returns false when that
// canonical text may not be its own canonical text (lowercasing can leave
// what NFC would compose or reorder, as U+0048 U+0331 does), and notes the
// places in `unsettled` (offsets into out, empty before): every word that
// canonicalising once more would change holds one of them. True guarantees
// that it is its own canonical text.
bool append_canonical(core::Bytes& out, const std::uint8_t* text, std::size_t len,
                      core::Vec<unicode::Unsettled>& unsettled) noexcept;

// The canonical text of any text: never empty, ends with its one line feed.
core::Bytes canonicalize(const std::uint8_t* text, std::size_t len) noexcept;

// The running minima of the 128 lanes, as the lane loop keeps them.
struct alignas(64) Minima {
    std::uint64_t lane[SIGNATURE_LANES];
};

// Every lane at its largest value: the signature of a text without shingles.
inline void reset(Minima& m) noexcept {
    for (std::uint64_t& v : m.lane) v = UINT64_MAX;
}

// Folds the hashes of every shingle of the text's words into the minima,
// with the kernels of `isa` (and appends them to `also`, in no particular
// order); returns the number of words.
std::uint64_t fold_shingles(Minima& m, const std::uint8_t* text, std::size_t len, core::cpu::Isa isa,
                            core::Vec<std::uint64_t>* also = nullptr) noexcept;

// Shingles of a text of `words` words: one for one to three words, then one
// more per word.
constexpr std::uint64_t shingle_count(std::uint64_t words) noexcept {
    return words == 0 ? 0 : words < SHINGLE_WORDS ? 1 : words - (SHINGLE_WORDS - 1);
}

}  // namespace vorn::text
