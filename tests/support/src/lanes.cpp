#include "vorn/testing/lanes.h"

#include "lanes.h"

namespace vorn::testing {

FoldFn fold_kernel(core::cpu::Isa isa) noexcept { return text::lanes::FOLD.of(isa); }

bool fold_stretches_avx512(text::Minima& m, const std::uint8_t* text, std::size_t len, std::uint64_t& words) noexcept {
    text::Walk w;
    if (!text::lanes::fold_stretches_avx512(m, w, text, len)) return false;
    words = text::lanes::fold_end(m, w, core::cpu::Isa::avx512);
    return true;
}

std::uint64_t fold_in_pieces(text::Minima& m, const std::uint8_t* text, const std::vector<std::size_t>& ends,
                             core::cpu::Isa isa) noexcept {
    text::Walk w;
    std::size_t begin = 0;
    for (std::size_t end : ends) {
        text::lanes::FOLD_PIECE.of(isa)(m, w, text + begin, end - begin, nullptr);
        begin = end;
    }
    return text::lanes::fold_end(m, w, isa);
}

std::vector<std::uint64_t> one_pass_hashes(const std::uint8_t* text, std::size_t len) {
    std::vector<std::uint64_t> hashes;
    text::Walk w;
    auto keep = [&](std::uint64_t h) { hashes.push_back(h); };
    text::walk(w, text, text + len, keep);
    text::walk_end(w, keep);
    return hashes;
}

}  // namespace vorn::testing
