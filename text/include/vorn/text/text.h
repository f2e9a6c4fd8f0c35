// vorn::text: canonical text, words, shingle hashes and the MinHash signature.
// Every function takes text that is already known to be valid UTF-8: the
// only validation happens at the library's boundary (vorn/core/utf8.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vorn/core/alloc.h"
#include "vorn/core/cpu.h"

namespace vorn::text {

// Lanes of a signature; the count is part of the format.
inline constexpr std::size_t SIGNATURE_LANES = 128;
// Words per shingle (fewer only for texts of one or two words).
inline constexpr std::size_t SHINGLE_WORDS = 3;

// FNV-1a 64: offset basis and prime.
inline constexpr std::uint64_t FNV_OFFSET = 0xCBF29CE484222325ULL;
inline constexpr std::uint64_t FNV_PRIME = 0x100000001B3ULL;

// MinHash seeds: the first outputs of a SplitMix64 generator whose state
// starts at "TEXTMH64" (ASCII, most significant byte first), stepping by the
// golden-ratio increment.
inline constexpr std::uint64_t SEED_STATE = 0x544558544D483634ULL;
inline constexpr std::uint64_t SEED_INCREMENT = 0x9E3779B97F4A7C15ULL;

// Exactly the 25 code points of the Unicode White_Space property.
bool is_white_space(std::uint32_t cp) noexcept;

// A word: a view into the text it was found in.
struct Word {
    const std::uint8_t* data;
    std::size_t size;
};

// Yields the words of a text in order: maximal non-empty runs of code points
// that are not white space. Allocates nothing.
class WordSplitter {
public:
    WordSplitter(const std::uint8_t* text, std::size_t len) noexcept
        : p_(text), end_(text + len), block_(text), block_end_(text) {}
    // The next word, or false at the end of the text.
    bool next(Word& word) noexcept {
        // Inline for the common case, a word that ends inside the current
        // block of ASCII text; everything else goes through next_slow.
        if (ascii_block_ && starts_ != 0) {
            const auto start = static_cast<unsigned>(__builtin_ctzll(starts_));
            const std::uint64_t after = spaces_ >> start;
            if (after != 0) {
                starts_ &= starts_ - 1;
                p_ = block_ + start + static_cast<unsigned>(__builtin_ctzll(after));
                word = {block_ + start, static_cast<std::size_t>(p_ - (block_ + start))};
                return true;
            }
        }
        return next_slow(word);
    }

private:
    bool next_slow(Word& word) noexcept;

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    // The block [block_, block_end_) that p_ is in. When it is 64 bytes of
    // ASCII, bit i of spaces_ tells whether block_[i] is white space and
    // starts_ holds the words that start in it and are not yet yielded:
    // each call takes one bit, so consecutive words do not wait on each
    // other's scans.
    const std::uint8_t* block_;
    const std::uint8_t* block_end_;
    std::uint64_t spaces_ = 0;
    std::uint64_t starts_ = 0;
    bool ascii_block_ = false;
};

inline WordSplitter split_words(const std::uint8_t* text, std::size_t len) noexcept { return {text, len}; }

// NFC, full lowercase with Final_Sigma, trailing white space trimmed, one line
// feed appended. Never empty.
core::Bytes canonicalize(const std::uint8_t* text, std::size_t len) noexcept;

// FNV-1a 64 of the words joined by single 0x20 bytes; the offset basis for none.
std::uint64_t shingle_hash(const Word* words, std::size_t count) noexcept;

// The SplitMix64 finaliser and its two multipliers.
inline constexpr std::uint64_t MIX_MUL1 = 0xBF58476D1CE4E5B9ULL;
inline constexpr std::uint64_t MIX_MUL2 = 0x94D049BB133111EBULL;
constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * MIX_MUL1;
    z = (z ^ (z >> 27)) * MIX_MUL2;
    return z ^ (z >> 31);
}

// The running minima of the 128 lanes, as the lane loop keeps them.
struct alignas(64) Minima {
    std::uint64_t lane[SIGNATURE_LANES];
};

// Every lane at its largest value: the signature of a text without shingles.
inline void reset(Minima& m) noexcept {
    for (std::uint64_t& v : m.lane) v = UINT64_MAX;
}

// Seed i is mix64(SEED_STATE + (i + 1) * SEED_INCREMENT). The values are
// computed at compile time and live in read-only data.
std::array<std::uint64_t, SIGNATURE_LANES> minhash_seeds() noexcept;

// The 128-lane MinHash signature of canonicalize(text).
core::Vec<std::uint64_t> signature(const std::uint8_t* text, std::size_t len) noexcept;

// signature() with the lane loop of the given instruction set, for tests
// and benchmarks; signature() takes the widest one the processor runs.
core::Vec<std::uint64_t> signature_with(core::cpu::Isa isa, const std::uint8_t* text, std::size_t len) noexcept;

}  // namespace vorn::text
