// CRC-32C with the processor's crc32 instruction where it has one (SSE 4.2),
// else a table a byte at a time. The dedup engine is not part of the
// library, whose one dispatch place (vorn/core/cpu.h) chooses among vector
// kernels; this is a single scalar instruction, asked for here.
#include "dedup/io/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace vorn::dedup {

namespace {

constexpr std::uint32_t POLYNOMIAL = 0x82F63B78;  // reflected

constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ POLYNOMIAL : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<std::uint32_t, 256> TABLE = make_table();

std::uint32_t by_table(const unsigned char* p, std::size_t n, std::uint32_t c) {
    for (std::size_t i = 0; i < n; ++i) c = TABLE[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t by_instruction(const unsigned char* p, std::size_t n, std::uint32_t c) {
    std::uint64_t c64 = c;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        c64 = _mm_crc32_u64(c64, word);
    }
    auto c32 = static_cast<std::uint32_t>(c64);
    for (; n > 0; ++p, --n) c32 = _mm_crc32_u8(c32, *p);
    return c32;
}
#endif

}  // namespace

std::uint32_t crc32c(const void* data, std::size_t n, std::uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    const std::uint32_t c = ~crc;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("sse4.2")) return ~by_instruction(p, n, c);
#endif
    return ~by_table(p, n, c);
}

std::uint32_t crc32c_by_table(const void* data, std::size_t n, std::uint32_t crc) {
    return ~by_table(static_cast<const unsigned char*>(data), n, ~crc);
}

}  // namespace vorn::dedup
