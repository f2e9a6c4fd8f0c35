// The ASCII scans in plain code, one byte at a time: the reference the SSE2
// kernels are tested against, and the scans of the portable build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::core::ascii::portable {

// The first byte at or after p that is at least `limit`, or end.
inline const std::uint8_t* skip_below(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t limit) noexcept {
    while (p != end && *p < limit) ++p;
    return p;
}

// The first byte at or after p that is not ASCII, or end.
inline const std::uint8_t* skip_ascii(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    return skip_below(p, end, 0x80);
}

// The first byte at or after p that is not ASCII or is a capital letter A..Z.
inline const std::uint8_t* skip_no_capitals(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    while (p != end && *p < 0x80 && !(*p >= 'A' && *p <= 'Z')) ++p;
    return p;
}

// The first byte at or after p that is not a printable ASCII character
// (21..7F): a control character, a blank or a byte of a longer sequence.
inline const std::uint8_t* skip_printable(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    while (p != end && *p >= 0x21 && *p < 0x80) ++p;
    return p;
}

// Copies the ASCII prefix of src[0, n) to dst with A..Z lowercased and
// returns its length (n when all of it is ASCII).
inline std::size_t lower(const std::uint8_t* src, std::size_t n, std::uint8_t* dst) noexcept {
    std::size_t i = 0;
    for (; i < n && src[i] < 0x80; ++i) {
        std::uint8_t b = src[i];
        dst[i] = static_cast<std::uint8_t>(b >= 'A' && b <= 'Z' ? b + 32 : b);
    }
    return i;
}

}  // namespace vorn::core::ascii::portable
