// Decoding of text that is already known to be valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn_text::utf8 {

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

// Decodes the code point that ends just before p (begin < p) and moves p to its start.
inline std::uint32_t prev(const std::uint8_t* begin, const std::uint8_t*& p) noexcept {
    const std::uint8_t* q = p - 1;
    while (q > begin && (*q & 0xC0) == 0x80) --q;
    p = q;
    return next(q);
}

// Appends the UTF-8 form of a scalar value at out; returns the byte count.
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

}  // namespace vorn_text::utf8
