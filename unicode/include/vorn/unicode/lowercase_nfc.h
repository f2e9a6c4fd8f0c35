// The full lowercase of the NFC form of a text in one pass, as its
// canonical text needs it: most code points are plain starters that
// lowercase to themselves and are copied as they are; the quick check and
// the lowercase mapping look at the others, and only a segment the quick
// check fails takes NFC's full path (vorn/unicode/nfc.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/core/alloc.h"

namespace vorn::unicode {

// A stretch [begin, end) of offsets into the output.
struct Unsettled {
    std::size_t begin, end;
};

// Appends the full lowercase (vorn/unicode/case.h, with Final_Sigma) of the
// NFC form of the valid UTF-8 text to `out`. Returns true when that result
// is sure to be its own NFC, and so its own lowercase NFC. Lowercasing can
// leave what NFC would compose or reorder (U+0048 U+0331 is NFC, U+0068
// U+0331 is not); where it may have, `unsettled` gets the places, in order
// of writing and at most one stretch per 4 KiB written. Between two plain
// starters that lowercasing left as they were, a result that holds none of
// them is its own NFC.
bool append_lowercase_nfc(core::Bytes& out, const std::uint8_t* text, std::size_t len,
                          core::Vec<Unsettled>& unsettled) noexcept;

}  // namespace vorn::unicode
