// Shingle hashes and the MinHash signature.
#include "text/text.h"

namespace vorn_text {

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

std::array<std::uint64_t, SIGNATURE_LANES> minhash_seeds() noexcept {
    std::array<std::uint64_t, SIGNATURE_LANES> seeds;
    std::uint64_t state = SEED_STATE;
    for (std::uint64_t& seed : seeds) {
        state += SEED_INCREMENT;
        seed = mix64(state);
    }
    return seeds;
}

Signature signature(const std::uint8_t* text, std::size_t len) noexcept {
    vorn_core::Bytes canonical = canonicalize(text, len);

    vorn_core::Vec<Word> words;
    WordSplitter splitter = split_words(canonical.data(), canonical.size());
    for (Word w; splitter.next(w);) words.push(w);

    std::size_t n = words.size();
    std::size_t width = n < SHINGLE_WORDS ? n : SHINGLE_WORDS;
    std::size_t shingles = n == 0 ? 0 : n - width + 1;
    auto hashes = vorn_core::Vec<std::uint64_t>::with_capacity(shingles);
    for (std::size_t i = 0; i < shingles; ++i) hashes.push(shingle_hash(words.data() + i, width));

    const auto seeds = minhash_seeds();
    std::array<std::uint64_t, SIGNATURE_LANES> lanes;
    lanes.fill(UINT64_MAX);
    for (std::uint64_t h : hashes) {
        for (std::size_t i = 0; i < SIGNATURE_LANES; ++i) {
            std::uint64_t v = mix64(h ^ seeds[i]);
            if (v < lanes[i]) lanes[i] = v;
        }
    }

    auto out = Signature::with_capacity(SIGNATURE_LANES);
    out.extend(lanes.data(), lanes.size());
    return out;
}

}  // namespace vorn_text
