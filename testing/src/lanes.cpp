#include "vorn/testing/lanes.h"

#include "lanes.h"

namespace vorn::testing {

FoldFn fold_kernel(core::cpu::Isa isa) noexcept { return text::lanes::FOLD.of(isa); }

bool fold_stretches_avx512(text::Minima& m, const std::uint8_t* text, std::size_t len, std::uint64_t& words) noexcept {
    return text::lanes::fold_stretches_avx512(m, text, len, words);
}

std::vector<std::uint64_t> one_pass_hashes(const std::uint8_t* text, std::size_t len) {
    std::vector<std::uint64_t> hashes;
    text::Shingles shingles(text, len);
    for (std::uint64_t h; shingles.next(h);) hashes.push_back(h);
    return hashes;
}

}  // namespace vorn::testing
