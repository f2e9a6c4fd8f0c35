// The shingles of a text folded into the lanes, by the kernels of the
// instruction set asked for.
#include "lanes.h"
#include "vorn/text/text.h"

namespace vorn::text {

std::uint64_t fold_shingles(Minima& m, const std::uint8_t* text, std::size_t len, core::cpu::Isa isa,
                            core::Vec<std::uint64_t>* also) noexcept {
    Walk w;
    lanes::FOLD_PIECE.of(isa)(m, w, text, len, also);
    return lanes::fold_end(m, w, isa, also);
}

}  // namespace vorn::text
