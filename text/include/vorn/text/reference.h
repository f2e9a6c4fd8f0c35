// vorn::text::reference: the canonical stream, the byte string a fingerprint
// returns, and the two measurements it is assembled from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vorn/core/alloc.h"
#include "vorn/text/text.h"

namespace vorn::text::reference {

// Bytes of the stream besides the canonical text: two 32-bit counts and the lanes.
inline constexpr std::size_t STREAM_OVERHEAD = 8 + 8 * SIGNATURE_LANES;  // 1032

struct PipelineOutput {
    core::Bytes canonical;    // ends with its one line feed
    std::uint64_t word_count;
    std::uint64_t shingle_count;   // 0, 1 for one to three words, else word_count - 2
};

struct SignatureMeasure {
    core::Bytes sha256_hex;                // 64 lowercase hex digits of the signature bytes' digest
    core::Vec<std::uint64_t> lanes;                            // 128 lanes
    std::array<std::uint64_t, 2> first_lanes;   // lanes 0 and 1
    std::uint64_t fnv1a;                        // FNV-1a 64 of the signature bytes
};

PipelineOutput pipeline(const std::uint8_t* text, std::size_t len) noexcept;
SignatureMeasure measure_signature(const std::uint8_t* text, std::size_t len) noexcept;

// Word count (u32 BE), shingle count (u32 BE), canonical text, 128 lanes (u64 LE),
// in one buffer whose capacity is exactly its length.
core::Bytes canonical_stream(const std::uint8_t* text, std::size_t len) noexcept;

}  // namespace vorn::text::reference
