// The lookups over the "UCD1" block, as the data's format defines them
// (binary searches, each byte's position checked against the block's
// length), and decompose and canonical_order, which are built on them. nfc
// reads the derived index instead; these are the definitions the tests hold
// it to, so they live here and not in the shipped library.
//
// Code points travel as unsigned 32-bit values; every lookup accepts any
// value and gives the default for one without a record (surrogates and
// values above U+10FFFF included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vorn/core/alloc.h"

namespace vorn::unicode {

// Canonical combining class; 0 without a class record.
std::uint8_t ccc(std::uint32_t cp) noexcept;

// NFC_Quick_Check: 0 Yes, 1 No, 2 Maybe; 0 without a class record.
std::uint8_t quick_check(std::uint32_t cp) noexcept;

// One level of canonical decomposition mapping, as listed in the database.
// `len` is 1 or 2 with this data; slots past it hold 0.
struct Decomposition {
    std::uint8_t len;
    std::uint32_t slots[3];
};

// The canonical decomposition record of `cp`; none for Hangul syllables,
// which decompose by arithmetic.
std::optional<Decomposition> decomposition(std::uint32_t cp) noexcept;

// The primary composite of a canonical pair; none for pairs excluded from
// composition and for Hangul, which composes by arithmetic.
std::optional<std::uint32_t> compose_pair(std::uint32_t first, std::uint32_t second) noexcept;

// Appends the full canonical decomposition of `cp` (one to four code points).
void decompose(std::uint32_t cp, core::Vec<std::uint32_t>& out) noexcept;

// Puts `cps` into canonical order in place: a stable sort by class within
// each run of non-starters.
void canonical_order(std::uint32_t* cps, std::size_t n) noexcept;

// The little-endian 32-bit value at `offset` of the block, each byte's
// position checked against the block's length; a read outside is fatal.
// Every lookup reads through this.
std::uint32_t block_u32(std::size_t offset) noexcept;

}  // namespace vorn::unicode

namespace vorn::testing::indexed {

// What nfc reads from its index, for the tests that hold it to the lookups
// above.
std::uint8_t ccc(std::uint32_t cp) noexcept;
std::uint8_t quick_check(std::uint32_t cp) noexcept;

// The full canonical decomposition of a code point that has a decomposition
// record, as decompose appends it, each value annotated with its class and
// flag: cp | flag << 22 | class << 24. Returns the count (1 to 4), 0 without
// a record.
std::size_t full_decomposition(std::uint32_t cp, std::uint32_t out[4]) noexcept;

std::optional<std::uint32_t> compose_pair(std::uint32_t first, std::uint32_t second) noexcept;

// How many composition records have `first` as their first code point.
std::size_t pair_count(std::uint32_t first) noexcept;

// Whether the code point of the valid two- or three-byte form at p is a
// plain starter, as the bits keyed by lead bytes that nfc's scan reads say.
bool plain_starter_by_bytes(const std::uint8_t* p) noexcept;

// Whether it is a plain starter that lowercases to itself, as the bits
// keyed by lead bytes that the lowercase of NFC reads say.
bool unchanged_by_bytes(const std::uint8_t* p) noexcept;

}  // namespace vorn::testing::indexed
