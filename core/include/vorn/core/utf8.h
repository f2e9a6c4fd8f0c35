// UTF-8 for every module: strict validation, done once at the library's
// boundary, and decoding and encoding of text already known to be valid.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/core/cpu.h"

namespace vorn::core::utf8 {

// Whether the bytes are well-formed UTF-8 as the Unicode Standard defines it:
// no overlong forms, surrogates, values above U+10FFFF, stray or missing
// continuation bytes. Checked by the kernel of `isa` (whole vectors of
// bytes at once with AVX2 and AVX-512, sequence by sequence in portable code).
bool is_valid(const std::uint8_t* text, std::size_t len, cpu::Isa isa) noexcept;

inline bool is_valid(const std::uint8_t* text, std::size_t len) noexcept { return is_valid(text, len, cpu::best()); }

// Bytes of the sequence that the lead byte `lead` (not a continuation byte) starts.
inline std::size_t sequence_length(std::uint8_t lead) noexcept {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Decodes the code point at p (valid UTF-8, p < end) and advances p past it.
inline std::uint32_t next(const std::uint8_t*& p) noexcept {
    std::uint32_t b0 = p[0];
    if (b0 < 0x80) {
        p += 1;
        return b0;
    }
    if (b0 < 0xE0) {
        std::uint32_t cp = ((b0 & 0x1F) << 6) | (p[1] & 0x3Fu);
        p += 2;
        return cp;
    }
    if (b0 < 0xF0) {
        std::uint32_t cp = ((b0 & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        p += 3;
        return cp;
    }
    std::uint32_t cp = ((b0 & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    p += 4;
    return cp;
}

// The start of the code point that ends just before p, in valid UTF-8.
inline const std::uint8_t* start_of_last(const std::uint8_t* p) noexcept {
    do {
        --p;
    } while ((*p & 0xC0) == 0x80);
    return p;
}

// Decodes the code point that ends just before p (begin < p) and moves p to its start.
inline std::uint32_t prev(const std::uint8_t* begin, const std::uint8_t*& p) noexcept {
    const std::uint8_t* q = p - 1;
    while (q > begin && (*q & 0xC0) == 0x80) --q;
    p = q;
    return next(q);
}

// Bytes of the UTF-8 form of a scalar value.
inline std::size_t encoded_length(std::uint32_t cp) noexcept {
    return 1 + std::size_t{cp > 0x7F} + std::size_t{cp > 0x7FF} + std::size_t{cp > 0xFFFF};
}

// Writes the UTF-8 form of a scalar value at out; returns the byte count.
inline std::size_t encode(std::uint32_t cp, std::uint8_t* out) noexcept {
    if (cp < 0x80) {
        out[0] = static_cast<std::uint8_t>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
        out[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
        out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
    out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 4;
}

}  // namespace vorn::core::utf8
