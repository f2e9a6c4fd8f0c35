// The code points that the lowercase of NFC keeps as they are, wherever
// they stand: plain starters (vorn/unicode/nfc.h) that lowercase to
// themselves. Most text is made of them.
#pragma once

#include "case_data.h"
#include "index.h"
#include "lead_bits.h"

namespace vorn::unicode::unchanged {

constexpr bool unchanged(std::uint32_t cp) noexcept {
    return index::is_plain_starter_entry(index::entry(cp)) && case_data::lowercases_to_itself(case_data::value_of(cp));
}

// The two- and three-byte forms among them, by their bytes.
inline constexpr auto IS_UNCHANGED = [](std::uint32_t cp) { return unchanged(cp); };
inline constexpr lead_bits::Table<lead_bits::distinct_rows(IS_UNCHANGED)> BY_BYTES =
    lead_bits::make<lead_bits::distinct_rows(IS_UNCHANGED)>(IS_UNCHANGED);

}  // namespace vorn::unicode::unchanged
