// The index that nfc reads instead of searching the "UCD1" block: one 32-bit
// entry per code point (layout in gen/ucd1_index.cpp, which derives it from
// the committed block at build time), read with no search. Private to the
// module; the testing library holds it to the searches over the block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lead_bits.h"
#include "ucd1_index.inc"

namespace vorn::unicode::index {

inline constexpr std::uint32_t ENTRY_DECOMPOSITION = 0xFFF;  // bits 0-11
inline constexpr unsigned ENTRY_PAIR_GROUP_SHIFT = 12;       // bits 12-21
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
           PAIR_END[count_of(PAIR_END) - 1] == count_of(PAIR_SECOND) &&
           count_of(PAIR_SECOND) == count_of(PAIR_COMPOSITE);
}
static_assert(reads_in_bounds());

// The entry of any 32-bit value; 0 for one without a record.
constexpr std::uint32_t entry(std::uint32_t cp) noexcept {
    if (cp >= END) return 0;
    constexpr std::uint32_t LOW = (1u << SHIFT) - 1;
    return STAGE2[std::size_t{STAGE1[cp >> SHIFT]} << SHIFT | (cp & LOW)];
}

constexpr std::uint8_t class_of_entry(std::uint32_t e) noexcept { return static_cast<std::uint8_t>(e >> 24); }
constexpr std::uint8_t flag_of_entry(std::uint32_t e) noexcept { return static_cast<std::uint8_t>(e >> 22 & 3); }

// A starter with quick-check Yes: NFC never composes it with what comes
// before it and moves nothing across it, so a segment of the text begins
// there.
constexpr bool is_plain_starter_entry(std::uint32_t e) noexcept { return (e & ENTRY_CLASS_AND_FLAG) == 0; }

// The plain starters among the two- and three-byte forms, by their bytes.
inline constexpr auto IS_PLAIN_STARTER = [](std::uint32_t cp) { return is_plain_starter_entry(entry(cp)); };
inline constexpr lead_bits::Table<lead_bits::distinct_rows(IS_PLAIN_STARTER)> PLAIN_STARTERS =
    lead_bits::make<lead_bits::distinct_rows(IS_PLAIN_STARTER)>(IS_PLAIN_STARTER);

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

// The composite of (h, e), or 0: from the hash table of the composition
// records (layout in gen/ucd1_index.cpp), which always has an empty slot.
static_assert(2 * count_of(PAIR_SECOND) <= count_of(COMPOSITES));
inline std::uint32_t compose(std::uint32_t h, std::uint32_t e) noexcept {
    constexpr std::size_t MASK = count_of(COMPOSITES) - 1;
    if ((h | e) >> 21 != 0) return 0;  // no scalar value: no key either
    const std::uint64_t key = std::uint64_t{h} << 21 | e;
    for (std::size_t slot = key * COMPOSE_MULTIPLIER >> (64 - COMPOSE_BITS);; slot = (slot + 1) & MASK) {
        const std::uint64_t record = COMPOSITES[slot];
        if (record >> 21 == key) return static_cast<std::uint32_t>(record & 0x1FFFFF);
        if (record == 0) return 0;
    }
}

}  // namespace vorn::unicode::index
