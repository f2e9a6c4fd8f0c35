// The ASCII skip of UTF-8 validation, one kernel per instruction set (the
// portable one is vorn/core/ascii.h's). English text is one long ASCII run:
// the vector kernels test 128 (AVX2) or 256 (AVX-512) bytes per step, as
// fast as they can be loaded, and leave the tail to the portable scan.
#pragma once

#include <cstdint>

namespace vorn::core::utf8 {

// The first byte at or after p that is not ASCII, or end.
using SkipAsciiFn = const std::uint8_t* (*)(const std::uint8_t* p, const std::uint8_t* end) noexcept;

const std::uint8_t* skip_ascii_portable(const std::uint8_t* p, const std::uint8_t* end) noexcept;
const std::uint8_t* skip_ascii_avx2(const std::uint8_t* p, const std::uint8_t* end) noexcept;
const std::uint8_t* skip_ascii_avx512(const std::uint8_t* p, const std::uint8_t* end) noexcept;

}  // namespace vorn::core::utf8
