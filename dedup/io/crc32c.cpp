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
__attribute__((target("sse4.2"))) std::uint64_t one_stream(const unsigned char* p, std::size_t n, std::uint64_t c) {
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        c = _mm_crc32_u64(c, word);
    }
    return c;
}

// The instruction takes three cycles to give what the next one needs, and
// can start one every cycle: three runs of a buffer's thirds at once go
// three times as fast, their checksums then joined. The state after a run
// of `n` zero bytes is linear in the state before it, so a state is moved
// past the later runs' bytes by four table lookups.
template <std::size_t N>
struct Zeros {
    std::array<std::array<std::uint32_t, 256>, 4> table{};
    Zeros() {
        const std::array<unsigned char, N> zeros{};
        for (std::size_t k = 0; k < 4; ++k) {
            for (std::uint32_t b = 0; b < 256; ++b)
                table[k][b] = static_cast<std::uint32_t>(one_stream(zeros.data(), N, std::uint64_t{b} << (8 * k)));
        }
    }
    std::uint64_t shift(std::uint64_t c) const {
        return table[0][c & 0xFF] ^ table[1][(c >> 8) & 0xFF] ^ table[2][(c >> 16) & 0xFF] ^ table[3][(c >> 24) & 0xFF];
    }
};

// A third of an index block's checksummed bytes (4092), and a shorter run
// for records and the rest of longer buffers.
constexpr std::size_t LONG = 1360;
constexpr std::size_t SHORT = 256;

template <std::size_t N>
__attribute__((target("sse4.2"))) std::uint64_t three_streams(const unsigned char*& p, std::size_t& n,
                                                              std::uint64_t c) {
    static const Zeros<N> zeros;
    for (; n >= 3 * N; p += 3 * N, n -= 3 * N) {
        std::uint64_t c1 = 0, c2 = 0;
        for (std::size_t i = 0; i < N; i += 8) {
            std::uint64_t w0, w1, w2;
            std::memcpy(&w0, p + i, 8);
            std::memcpy(&w1, p + N + i, 8);
            std::memcpy(&w2, p + 2 * N + i, 8);
            c = _mm_crc32_u64(c, w0);
            c1 = _mm_crc32_u64(c1, w1);
            c2 = _mm_crc32_u64(c2, w2);
        }
        c = zeros.shift(zeros.shift(c) ^ c1) ^ c2;
    }
    return c;
}

__attribute__((target("sse4.2"))) std::uint32_t by_instruction(const unsigned char* p, std::size_t n, std::uint32_t c) {
    std::uint64_t c64 = three_streams<LONG>(p, n, c);
    c64 = three_streams<SHORT>(p, n, c64);
    c64 = one_stream(p, n - n % 8, c64);
    p += n - n % 8;
    n %= 8;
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
