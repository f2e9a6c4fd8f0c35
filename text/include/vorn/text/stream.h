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

// The capacity of the buffer canonical_stream() gives a text of `len` bytes,
// all it allocates unless normalisation or lowercasing make the text longer:
// room for the canonical text at the text's length (NFC makes most text
// shorter if anything, and lowercasing lengthens few code points), and for a
// large text a little more, which costs no memory unless it is written to
// (growing its buffer may copy it, where a small one is cheaper to grow now
// and then than to cut back every time).
inline std::size_t stream_capacity(std::size_t len) noexcept {
    constexpr std::size_t LARGE = 64 << 10;
    const std::size_t headroom = len >= LARGE ? len / 16 : 0;
    return core::checked_add(len + headroom, 1 + STREAM_OVERHEAD);
}

// The canonical stream of valid UTF-8 text, in a buffer whose capacity is
// exactly its length, with the lane loop of `isa`. With `shingles`, the
// hashes its lanes fold (one per shingle, repeats included, in no particular
// order) are appended there too; the stream is the same byte for byte.
// `buffer`, when its capacity is at least stream_capacity(len), is where
// the stream is made, so that a caller who cannot have the library end the
// process when memory runs out can allocate the large part itself.
core::Bytes canonical_stream(const std::uint8_t* text, std::size_t len, core::cpu::Isa isa,
                             core::Vec<std::uint64_t>* shingles = nullptr, core::Bytes buffer = {}) noexcept;

}  // namespace vorn::text
