// The canonical stream, the byte string a fingerprint returns:
//
//   offset 0      word count, unsigned 32-bit big-endian (modulo 2^32)
//   offset 4      shingle count, unsigned 32-bit big-endian (modulo 2^32)
//   offset 8      the canonical text, ending in its one line feed (L bytes)
//   offset 8 + L  the 128 lanes, each unsigned 64-bit little-endian
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/core/alloc.h"
#include "vorn/core/cpu.h"
#include "vorn/text/text.h"

namespace vorn::text {

// Bytes of the two counts before the canonical text.
inline constexpr std::size_t COUNTS_BYTES = 8;
// Bytes of one lane.
inline constexpr std::size_t LANE_BYTES = 8;
// Bytes of a stream besides the canonical text.
inline constexpr std::size_t STREAM_OVERHEAD = COUNTS_BYTES + LANE_BYTES * SIGNATURE_LANES;  // 1032

// The canonical stream of valid UTF-8 text, in a buffer whose capacity is
// exactly its length, with the lane loop of `isa`. With `shingles`, the
// hashes its lanes fold (one per shingle, repeats included, in no particular
// order) are appended there too; the stream is the same byte for byte.
core::Bytes canonical_stream(const std::uint8_t* text, std::size_t len, core::cpu::Isa isa,
                             core::Vec<std::uint64_t>* shingles = nullptr) noexcept;

}  // namespace vorn::text
