// SHA-256 (FIPS 180-4), one-shot, without allocation: the digest that the
// reference pipeline takes of the signature bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vorn/testing/digest_error.h"

namespace vorn::digest::sha256 {

using Digest = std::array<std::uint8_t, 32>;
using State = std::array<std::uint32_t, 8>;

// Longest accepted input: length + 72 <= 2^61 bytes.
inline constexpr std::uint64_t MAX_INPUT_BYTES = 0x1FFFFFFFFFFFFFB8ULL;

// Either the digest or an error; only TooLarge occurs.
struct Result {
    bool ok;
    Digest digest;
    error::Error error;
};

// The digest of `len` bytes at `data`. A length over MAX_INPUT_BYTES gives
// TooLarge without reading any byte.
Result sha256(const std::uint8_t* data, std::size_t len) noexcept;

// One block of the hash computation: updates `state` with 64 bytes.
void compress(State& state, const std::uint8_t* block) noexcept;

}  // namespace vorn::digest::sha256
