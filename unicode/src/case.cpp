#include "vorn/unicode/case.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn::unicode {
namespace {

#include "case_tables.inc"

static_assert(sizeof STAGE1 / sizeof STAGE1[0] == (MAX_CODE_POINT + 1) >> BLOCK_SHIFT);

// lowercase delta << FLAG_BITS | flags; 0 (itself, no property) above U+10FFFF.
inline std::int32_t value_of(std::uint32_t cp) noexcept {
    if (cp > MAX_CODE_POINT) return 0;
    constexpr std::uint32_t BLOCK_MASK = (std::uint32_t{1} << BLOCK_SHIFT) - 1;
    const std::uint32_t block = STAGE1[cp >> BLOCK_SHIFT];
    return VALUES[BLOCKS[(block << BLOCK_SHIFT) | (cp & BLOCK_MASK)]];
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
    if (v & EXPANDS) [[unlikely]] {
        words[0] = EXPANSION[0] | std::uint64_t{EXPANSION[1]} << 32;
        words[1] = 2;
    } else {
        // The generator keeps every target a scalar value, so the sum cannot wrap.
        words[0] = cp + static_cast<std::uint32_t>(v >> FLAG_BITS);
        words[1] = 1;
    }
    Lower r;
    std::memcpy(&r, words, sizeof r);
    return r;
}

bool is_cased(std::uint32_t cp) noexcept { return (value_of(cp) & CASED) != 0; }

bool is_case_ignorable(std::uint32_t cp) noexcept { return (value_of(cp) & CASE_IGNORABLE) != 0; }

}  // namespace vorn::unicode
