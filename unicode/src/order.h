// Canonical ordering over annotated code points: in its decomposed sequence
// nfc keeps each code point's class and flag beside it, so that ordering and
// composing look them up once. A scalar value needs 21 bits; the flag goes
// to bits 22-23 and the class to bits 24-31, where the index entries carry
// them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "index.h"
#include "vorn/core/alloc.h"

namespace vorn::unicode::order {

inline constexpr std::uint32_t CODE_POINT_BITS = 0x1FFFFF;
static_assert(index::ENTRY_CLASS_AND_FLAG == (0xFFu << 24 | 3u << 22));

inline std::uint32_t annotated(std::uint32_t cp) noexcept {
    return cp | (index::entry(cp) & index::ENTRY_CLASS_AND_FLAG);
}
inline std::uint8_t class_of(std::uint32_t v) noexcept { return static_cast<std::uint8_t>(v >> 24); }
inline std::uint8_t flag_of(std::uint32_t v) noexcept { return static_cast<std::uint8_t>(v >> 22 & 3); }

// How far insertion goes: real text has runs of one to four marks. Longer
// runs, which only crafted text has, are sorted by counting instead, so that
// a run costs time linear in its length.
inline constexpr std::size_t SHORT_RUN = 32;

// One step of an insertion sort over annotated values: moves the
// non-starter at v[i] before the non-starters of greater class directly in
// front of it (a starter, class 0, stops it). Done for each value of a run in
// turn, it sorts the run stably by class.
inline void sift_into_order(std::uint32_t* v, std::size_t i) noexcept {
    std::uint32_t x = v[i];
    std::uint8_t c = class_of(x);
    while (i > 0 && class_of(v[i - 1]) > c) {
        v[i] = v[i - 1];
        --i;
    }
    v[i] = x;
}

// Stable counting sort by class of the annotated non-starters v[0, n). Out
// of line, with a buffer of its own: only crafted text comes here.
__attribute__((noinline)) inline void sort_long_run(std::uint32_t* v, std::size_t n) noexcept {
    std::size_t next[256] = {};  // counts, then where the next value of each class goes
    for (std::size_t k = 0; k < n; ++k) ++next[class_of(v[k])];
    std::size_t at = 0;
    for (std::size_t& slot : next) {
        std::size_t count = slot;
        slot = at;
        at += count;
    }
    auto scratch = core::Vec<std::uint32_t>::with_capacity(n);
    std::uint32_t* sorted = scratch.extend_uninit(n);
    for (std::size_t k = 0; k < n; ++k) sorted[next[class_of(v[k])]++] = v[k];
    std::memcpy(v, sorted, n * sizeof *v);
}

// Canonical ordering of one whole run of annotated non-starters v[0, n).
inline void order_run(std::uint32_t* v, std::size_t n) noexcept {
    if (n > SHORT_RUN) {
        sort_long_run(v, n);
        return;
    }
    for (std::size_t k = 1; k < n; ++k) sift_into_order(v, k);
}

}  // namespace vorn::unicode::order
