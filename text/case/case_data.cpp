#include "text/case/case_data.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn_text::case_data {
namespace {

#include "text/case/case_tables.inc"

static_assert(sizeof kStage1 / sizeof kStage1[0] == (kMaxCodePoint + 1) >> kBlockShift);

// lowercase delta << kFlagBits | flags; 0 (itself, no property) above U+10FFFF.
inline std::int32_t value_of(std::uint32_t cp) noexcept {
    if (cp > kMaxCodePoint) return 0;
    constexpr std::uint32_t block_mask = (std::uint32_t{1} << kBlockShift) - 1;
    const std::uint32_t block = kStage1[cp >> kBlockShift];
    return kValues[kBlocks[(block << kBlockShift) | (cp & block_mask)]];
}

}  // namespace

// Lower is assembled as two 64-bit words: built field by field, GCC returns it
// through a byte store and a wider reload on the stack, a store-forwarding
// stall that made each call four times slower.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(Lower) <= 2 * sizeof(std::uint64_t) && offsetof(Lower, len) == 8);

Lower lowercase(std::uint32_t cp) noexcept {
    const std::int32_t v = value_of(cp);
    std::uint64_t words[2];
    if (v & kExpands) [[unlikely]] {
        words[0] = kExpansion[0] | std::uint64_t{kExpansion[1]} << 32;
        words[1] = 2;
    } else {
        // The generator keeps every target a scalar value, so the sum cannot wrap.
        words[0] = cp + static_cast<std::uint32_t>(v >> kFlagBits);
        words[1] = 1;
    }
    Lower r;
    std::memcpy(&r, words, sizeof r);
    return r;
}

bool is_cased(std::uint32_t cp) noexcept { return (value_of(cp) & kCased) != 0; }

bool is_case_ignorable(std::uint32_t cp) noexcept { return (value_of(cp) & kCaseIgnorable) != 0; }

}  // namespace vorn_text::case_data
