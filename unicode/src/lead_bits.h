// A property of the code points of two and three UTF-8 bytes, as bits that
// the bytes themselves index, so that a scan asks it without decoding: the
// bit of a two-byte form is bit (second & 0x3F) of the word of its lead
// byte; the bit of a three-byte form is bit (third & 0x3F) of the row that
// its first two bytes select (rows of 64 code points with the same bits are
// shared). Built at compile time from the data's own lookups (index.h,
// case_data.h), so it cannot drift from them; the tests hold every bit to
// the lookups.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::unicode::lead_bits {

// The bits of the 64 code points from `first` on.
template <class Has>
constexpr std::uint64_t row_of(Has has, std::uint32_t first) {
    std::uint64_t bits = 0;
    for (std::uint32_t k = 0; k < 64; ++k) {
        if (has(first + k)) bits |= std::uint64_t{1} << k;
    }
    return bits;
}

// How many distinct rows the three-byte forms (U+0800..U+FFFF, and the
// overlong rows below, which valid text never reaches) have.
template <class Has>
constexpr std::size_t distinct_rows(Has has) {
    std::uint64_t seen[1024] = {};
    std::size_t count = 0;
    for (std::uint32_t r = 0; r < 1024; ++r) {
        const std::uint64_t bits = row_of(has, r << 6);
        bool known = false;
        for (std::size_t k = 0; k < count && !known; ++k) known = seen[k] == bits;
        if (!known) seen[count++] = bits;
    }
    return count;
}

template <std::size_t Rows>
struct Table {
    std::uint64_t two[32];     // lead byte 0xC0 + i
    std::uint8_t three[1024];  // (first & 0x0F) << 6 | (second & 0x3F): the row
    std::uint64_t rows[Rows];

    // Whether the code point of the valid two-byte form at p has the property.
    bool two_byte(const std::uint8_t* p) const noexcept { return (two[p[0] - 0xC0] >> (p[1] & 0x3F) & 1) != 0; }

    // Whether the code point of the valid three-byte form at p has it: two
    // lookups always, with no branch on the block of 4096 code points
    // (which in text that mixes blocks, ideographs and punctuation say, is
    // mispredicted often).
    bool three_byte(const std::uint8_t* p) const noexcept {
        return (rows[three[(p[0] & 0x0F) << 6 | (p[1] & 0x3F)]] >> (p[2] & 0x3F) & 1) != 0;
    }
};

template <std::size_t Rows, class Has>
constexpr Table<Rows> make(Has has) {
    static_assert(Rows <= 256, "row numbers are bytes");
    Table<Rows> t{};
    for (std::uint32_t lead = 0; lead < 32; ++lead) t.two[lead] = row_of(has, lead << 6);
    std::size_t count = 0;
    for (std::uint32_t r = 0; r < 1024; ++r) {
        const std::uint64_t bits = row_of(has, r << 6);
        std::size_t k = 0;
        while (k < count && t.rows[k] != bits) ++k;
        if (k == count) t.rows[count++] = bits;
        t.three[r] = static_cast<std::uint8_t>(k);
    }
    return t;
}

}  // namespace vorn::unicode::lead_bits
