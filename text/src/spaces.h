// White space in UTF-8 bytes: the tests and scans that the word walks are
// built from. Only the bytes 09..0D and 20 and the sequences that start with
// C2, E1, E2 or E3 can be white space.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/core/ascii.h"
#include "vorn/core/utf8.h"

namespace vorn::text::spaces {

// Bit b set for the ASCII white space bytes 09..0D and 20.
inline constexpr std::uint64_t ASCII_SPACE_BITS = 0x100003E00ULL;

inline bool is_ascii_space(std::uint8_t b) noexcept { return b <= 0x20 && ((ASCII_SPACE_BITS >> b) & 1) != 0; }

// Byte length of the white space code point that starts with the non-ASCII
// lead byte at p, or 0 when that code point is not white space. p starts a
// complete code point of valid UTF-8, so its continuation bytes may be read.
inline std::size_t wide_space_length(const std::uint8_t* p) noexcept {
    switch (p[0]) {
        case 0xC2:  // U+0085, U+00A0
            return p[1] == 0x85 || p[1] == 0xA0 ? 2 : 0;
        case 0xE1:  // U+1680
            return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
        case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F; U+205F
            if (p[1] == 0x80) return p[2] <= 0x8A || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3 : 0;
            return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
        case 0xE3:  // U+3000
            return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
        default: return 0;
    }
}

// The end of the word that starts at p: the first white space code point at
// or after p, or end.
inline const std::uint8_t* word_end(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    for (;;) {
        p = core::ascii::skip_printable(p, end);
        if (p == end) return p;
        if (*p < 0x80) {
            if (is_ascii_space(*p)) return p;
            ++p;  // a control character, part of the word
        } else {
            if (wide_space_length(p) != 0) return p;
            p += core::utf8::sequence_length(*p);
        }
    }
}

// The first code point at or after p that is not white space, or end.
inline const std::uint8_t* skip_space(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    while (p != end) {
        if (*p < 0x80) {
            if (!is_ascii_space(*p)) break;
            ++p;
        } else {
            std::size_t n = wide_space_length(p);
            if (n == 0) break;
            p += n;
        }
    }
    return p;
}

}  // namespace vorn::text::spaces
