// SHA-256 (FIPS 180-4), one-shot, without allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "digest/error.h"

namespace vorn_digest::sha256 {

using Digest = std::array<std::uint8_t, 32>;
using State = std::array<std::uint32_t, 8>;

// Longest accepted input: length + 72 <= 2^61 bytes.
inline constexpr std::uint64_t max_input_bytes = 0x1FFFFFFFFFFFFFB8ULL;

// Either the digest or an error; only TooLarge occurs.
struct Result {
    bool ok;
    Digest digest;
    error::Error error;
};

// The digest of `len` bytes at `data`. A length over max_input_bytes gives
// TooLarge without reading any byte.
Result sha256(const std::uint8_t* data, std::size_t len) noexcept;

// One block of the hash computation: updates `state` with 64 bytes. Uses the
// processor's SHA instructions where it has them (asked per call from the
// flags the toolchain caches at load time), else portable code.
void compress(State& state, const std::uint8_t* block) noexcept;

// The two implementations behind compress, for tests that compare them.
void compress_portable(State& state, const std::uint8_t* block) noexcept;
void compress_sha_ni(State& state, const std::uint8_t* block) noexcept;  // needs has_sha_ni()
bool has_sha_ni() noexcept;

}  // namespace vorn_digest::sha256
