// Shingle hashes and the MinHash signature.
#include "lanes.h"
#include "shingles.h"
#include "vorn/text/text.h"

namespace vorn::text {

std::uint64_t shingle_hash(const Word* words, std::size_t count) noexcept {
    // The words joined by single spaces, hashed in place without a buffer.
    std::uint64_t h = FNV_OFFSET;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) {
            h ^= 0x20;
            h *= FNV_PRIME;
        }
        for (std::size_t j = 0; j < words[i].size; ++j) {
            h ^= words[i].data[j];
            h *= FNV_PRIME;
        }
    }
    return h;
}

namespace {

core::Vec<std::uint64_t> to_signature(const Minima& minima) noexcept {
    auto out = core::Vec<std::uint64_t>::with_capacity(SIGNATURE_LANES);
    out.extend(minima.lane, SIGNATURE_LANES);
    return out;
}

}  // namespace

std::array<std::uint64_t, SIGNATURE_LANES> minhash_seeds() noexcept { return lanes::SEEDS; }

core::Vec<std::uint64_t> signature_with(core::cpu::Isa isa, const std::uint8_t* text, std::size_t len) noexcept {
    const lanes::FoldFn fold = lanes::FOLD.of(isa);
    core::Bytes canonical = canonicalize(text, len);

    Minima minima;
    reset(minima);
    if (isa == core::cpu::Isa::avx512 && lanes::fold_stretches_avx512(minima, canonical.data(), canonical.size())) {
        return to_signature(minima);
    }
    // Batches keep the minima in vector registers across many shingles.
    // (Folding each shingle as it is hashed, to overlap the latency-bound
    // hashing with the vector work, measured no faster.)
    constexpr std::size_t BATCH = 128;
    std::uint64_t batch[BATCH];
    std::size_t n = 0;
    Shingles shingles(canonical.data(), canonical.size());
    for (std::uint64_t h; shingles.next(h);) {
        batch[n++] = h;
        if (n == BATCH) {
            fold(minima, batch, BATCH);
            n = 0;
        }
    }
    fold(minima, batch, n);
    return to_signature(minima);
}

core::Vec<std::uint64_t> signature(const std::uint8_t* text, std::size_t len) noexcept {
    return signature_with(core::cpu::best(), text, len);
}

}  // namespace vorn::text
