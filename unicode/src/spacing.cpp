// The word spacing classes through the two-stage table of
// spacing_tables.inc: STAGE1[cp >> BLOCK_SHIFT] picks a block of BLOCKS.
#include "vorn/unicode/spacing.h"

#include <cstddef>
#include <cstdint>

namespace vorn::unicode {
namespace spacing_data {

#include "spacing_tables.inc"

static_assert(sizeof STAGE1 / sizeof STAGE1[0] == (MAX_CODE_POINT + 1) >> BLOCK_SHIFT);
static_assert(LOW_UNSPACED_LEAD == unicode::LOW_UNSPACED_LEAD, "the quick scan of segment looks for another lead byte");

}  // namespace spacing_data

std::uint8_t spacing_of(std::uint32_t cp) noexcept {
    using namespace spacing_data;
    if (cp > MAX_CODE_POINT) return 0;
    constexpr std::uint32_t BLOCK_MASK = (std::uint32_t{1} << BLOCK_SHIFT) - 1;
    return BLOCKS[(std::uint32_t{STAGE1[cp >> BLOCK_SHIFT]} << BLOCK_SHIFT) | (cp & BLOCK_MASK)];
}

}  // namespace vorn::unicode
