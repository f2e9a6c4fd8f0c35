// The index that nfc reads instead of searching the "UCD1" block: one 32-bit
// entry per code point (layout in gen/ucd1_index.cpp, which derives it from
// the committed block at build time), read with no search. Private to the
// module; the testing library holds it to the searches over the block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ucd1_index.inc"

namespace vorn::unicode::index {

inline constexpr std::uint32_t ENTRY_DECOMPOSITION = 0xFFF;  // bits 0-11
inline constexpr unsigned ENTRY_PAIR_GROUP_SHIFT = 12;        // bits 12-21
inline constexpr std::uint32_t ENTRY_PAIR_GROUP = 0x3FF;
inline constexpr std::uint32_t ENTRY_CLASS_AND_FLAG = 0xFFC00000;  // flag bits 22-23, class bits 24-31

// The quick-check flag Maybe.
inline constexpr std::uint8_t MAYBE = 2;

template <class T, std::size_t N>
constexpr std::size_t count_of(const T (&)[N]) noexcept {
    return N;
}

// Every read that an entry leads to stays inside the arrays, proved here
// once so that the lookups need no run-time check.
constexpr bool reads_in_bounds() {
    if (count_of(STAGE1) != END >> SHIFT) return false;
    if (count_of(STAGE2) != BLOCKS << SHIFT) return false;
    for (auto block : STAGE1)
        if (block >= BLOCKS) return false;
    for (std::uint32_t e : STAGE2) {
        if ((e & ENTRY_DECOMPOSITION) >= count_of(EXPANSION_END)) return false;
        if ((e >> ENTRY_PAIR_GROUP_SHIFT & ENTRY_PAIR_GROUP) >= count_of(PAIR_END)) return false;
    }
    if (EXPANSION_END[0] != 0 || PAIR_END[0] != 0) return false;
    for (std::size_t k = 1; k < count_of(EXPANSION_END); ++k) {
        if (EXPANSION_END[k] <= EXPANSION_END[k - 1] || EXPANSION_END[k] - EXPANSION_END[k - 1] > 4) return false;
    }
    for (std::size_t k = 1; k < count_of(PAIR_END); ++k) {
        if (PAIR_END[k] <= PAIR_END[k - 1]) return false;
    }
    return EXPANSION_END[count_of(EXPANSION_END) - 1] == count_of(EXPANSION) &&
           PAIR_END[count_of(PAIR_END) - 1] == count_of(PAIR_SECOND) && count_of(PAIR_SECOND) == count_of(PAIR_COMPOSITE);
}
static_assert(reads_in_bounds());

// The entry of any 32-bit value; 0 for one without a record.
inline std::uint32_t entry(std::uint32_t cp) noexcept {
    if (cp >= END) return 0;
    constexpr std::uint32_t LOW = (1u << SHIFT) - 1;
    return STAGE2[std::size_t{STAGE1[cp >> SHIFT]} << SHIFT | (cp & LOW)];
}

inline std::uint8_t class_of_entry(std::uint32_t e) noexcept { return static_cast<std::uint8_t>(e >> 24); }
inline std::uint8_t flag_of_entry(std::uint32_t e) noexcept { return static_cast<std::uint8_t>(e >> 22 & 3); }

// The full canonical decomposition of a code point with a decomposition
// record, each value annotated with its class and flag at the entry's bits:
// [EXPANSION + first, EXPANSION + last); empty without a record.
struct Expansion {
    std::size_t first, last;
};
inline Expansion expansion(std::uint32_t e) noexcept {
    std::uint32_t id = e & ENTRY_DECOMPOSITION;
    if (id == 0) return {0, 0};
    return {EXPANSION_END[id - 1], EXPANSION_END[id]};
}

// The records of a code point's pair group (those with it as the first code
// point): [PAIR_SECOND + first, PAIR_SECOND + last).
struct Pairs {
    std::size_t first, last;
};
inline Pairs pairs(std::uint32_t e) noexcept {
    std::uint32_t group = e >> ENTRY_PAIR_GROUP_SHIFT & ENTRY_PAIR_GROUP;
    if (group == 0) return {0, 0};
    return {PAIR_END[group - 1], PAIR_END[group]};
}

// The composite of (h, e) from h's pair group, or 0.
inline std::uint32_t compose(std::uint32_t h, std::uint32_t e) noexcept {
    Pairs p = pairs(entry(h));
    for (std::size_t k = p.first; k < p.last; ++k) {
        if (PAIR_SECOND[k] == e) return PAIR_COMPOSITE[k];
    }
    return 0;
}

}  // namespace vorn::unicode::index
