// The fingerprint as its format defines it, step by step: the words and
// shingle hashes of a canonical text, the MinHash signature computed the
// long way round, and the reference pipeline that measures the signature
// (with its digest and check value) and packs the canonical stream. The
// shipped library builds the same stream in one straight pass
// (vorn/text/stream.h); the tests and the fuzzer hold it to this.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/core/alloc.h"
#include "vorn/text/text.h"

namespace vorn::text {

// A word: a view into the text it was found in.
struct Word {
    const std::uint8_t* data;
    std::size_t size;
};

// The words of a text in order: maximal non-empty runs of code points that
// are not white space, found code point by code point.
core::Vec<Word> split_words(const std::uint8_t* text, std::size_t len) noexcept;

// FNV-1a 64 of the words joined by single 0x20 bytes; the offset basis for none.
std::uint64_t shingle_hash(const Word* words, std::size_t count) noexcept;

// Seed i is mix64(SEED_STATE + (i + 1) * SEED_INCREMENT), computed afresh.
std::array<std::uint64_t, SIGNATURE_LANES> minhash_seeds() noexcept;

// The 128-lane MinHash signature of canonicalize(text): every window of up to
// three words hashed with shingle_hash, every lane the smallest mix64 of a
// hash and the lane's seed, one lane at a time.
core::Vec<std::uint64_t> signature(const std::uint8_t* text, std::size_t len) noexcept;

}  // namespace vorn::text

namespace vorn::text::reference {

struct PipelineOutput {
    core::Bytes canonical;  // ends with its one line feed
    std::uint64_t word_count;
    std::uint64_t shingle_count;  // 0, 1 for one to three words, else word_count - 2
};

struct SignatureMeasure {
    core::Bytes sha256_hex;                    // 64 lowercase hex digits of the signature bytes' digest
    core::Vec<std::uint64_t> lanes;            // 128 lanes
    std::array<std::uint64_t, 2> first_lanes;  // lanes 0 and 1
    std::uint64_t fnv1a;                       // FNV-1a 64 of the signature bytes
};

PipelineOutput pipeline(const std::uint8_t* text, std::size_t len) noexcept;

// The signature of `text` (which canonical_stream passes its canonical text,
// so the lanes are those of that text canonicalised once more).
SignatureMeasure measure_signature(const std::uint8_t* text, std::size_t len) noexcept;

// The White_Space property, listed out rather than taken from the library.
bool listed_white_space(std::uint32_t cp) noexcept;

// The canonical text of a valid UTF-8 text spelled out step by step, as code
// points: nfc, then the lowercase table code point by code point with
// Final_Sigma decided here over the whole normalised text, the trailing
// White_Space (listed here) trimmed, one line feed. canonicalize takes fast
// paths around all of these.
std::vector<std::uint32_t> canonical_by_steps(const std::uint8_t* text, std::size_t len);

// Word count (u32 BE), shingle count (u32 BE), canonical text, 128 lanes (u64 LE),
// in one buffer whose capacity is exactly its length.
core::Bytes canonical_stream(const std::uint8_t* text, std::size_t len) noexcept;

}  // namespace vorn::text::reference
