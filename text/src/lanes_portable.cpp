// The lane loop in plain 64-bit code, one lane at a time: the reference that
// every vector variant must match, and the fallback for any x86-64 CPU. This
// file is compiled without auto-vectorisation (see text/CMakeLists.txt).
#include "lanes.h"

namespace vorn::text::lanes {

void fold_portable(Minima& m, const std::uint64_t* hashes, std::size_t count) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
        std::uint64_t h = hashes[k] ^ (hashes[k] >> 30);
        for (std::size_t i = 0; i < SIGNATURE_LANES; ++i) {
            // mix64(hash ^ seed) from its second step on; see SEED_SHARES.
            std::uint64_t z = (h ^ SEED_SHARES[i]) * MIX_MUL1;
            z = (z ^ (z >> 27)) * MIX_MUL2;
            z ^= z >> 31;
            if (z < m.lane[i]) m.lane[i] = z;
        }
    }
}

void fold_piece_portable(Minima& m, Walk& w, const std::uint8_t* text, std::size_t len,
                         core::Vec<std::uint64_t>* also) noexcept {
    fold_piece_in_batches<fold_portable>(m, w, text, len, also);
}

}  // namespace vorn::text::lanes
