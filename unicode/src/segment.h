// NFC segment by segment. A segment begins at a plain starter (a code
// point of class 0 with quick-check Yes, which NFC never composes with what
// comes before it and moves nothing across) and runs to the next one, so
// NFC of a text is NFC of each of its segments, and the full path (decompose,
// order, compose) need only take the segments the quick check fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index.h"
#include "vorn/core/alloc.h"

namespace vorn::unicode::segment {

inline bool plain(std::uint32_t cp) noexcept { return index::is_plain_starter_entry(index::entry(cp)); }

// The first plain starter after the code point at `at` in the valid UTF-8
// that ends at `end`, or end.
const std::uint8_t* end_after(const std::uint8_t* at, const std::uint8_t* end) noexcept;

// The NFC form of the segment [p, end) (or of several), as code points in
// `v` (cleared first); returns their count.
std::size_t normalise(const std::uint8_t* p, const std::uint8_t* end, core::Vec<std::uint32_t>& v) noexcept;

}  // namespace vorn::unicode::segment
