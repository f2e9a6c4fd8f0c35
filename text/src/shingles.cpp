// The shingles of a text folded into the lanes, by the kernel of the
// instruction set asked for.
#include "lanes.h"
#include "vorn/text/text.h"

namespace vorn::text {

std::uint64_t fold_shingles(Minima& m, const std::uint8_t* text, std::size_t len, core::cpu::Isa isa) noexcept {
    return lanes::FOLD_TEXT.of(isa)(m, text, len);
}

}  // namespace vorn::text
