#include "vorn/unicode/case.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "case_data.h"

namespace vorn::unicode {

using case_data::value_of;

// Lower is assembled as two 64-bit words: built field by field, GCC returns it
// through a byte store and a wider reload on the stack, a store-forwarding
// stall that made each call four times slower.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(Lower) <= 2 * sizeof(std::uint64_t) && offsetof(Lower, len) == 8);

Lower lowercase(std::uint32_t cp) noexcept {
    const std::int32_t v = value_of(cp);
    std::uint64_t words[2];
    if (v & case_data::EXPANDS) [[unlikely]] {
        words[0] = case_data::EXPANSION[0] | std::uint64_t{case_data::EXPANSION[1]} << 32;
        words[1] = 2;
    } else {
        // The generator keeps every target a scalar value, so the sum cannot wrap.
        words[0] = cp + static_cast<std::uint32_t>(v >> case_data::FLAG_BITS);
        words[1] = 1;
    }
    Lower r;
    std::memcpy(&r, words, sizeof r);
    return r;
}

bool is_cased(std::uint32_t cp) noexcept { return (value_of(cp) & case_data::CASED) != 0; }

bool is_case_ignorable(std::uint32_t cp) noexcept { return (value_of(cp) & case_data::CASE_IGNORABLE) != 0; }

}  // namespace vorn::unicode
