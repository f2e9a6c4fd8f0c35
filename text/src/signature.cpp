// Shingle hashes and the MinHash signature.
#include "text/src/lanes.h"
#include "text/text.h"

namespace vorn_text {
namespace {

// Bit b set for the ASCII white space bytes 09..0D and 20.
constexpr std::uint64_t ASCII_SPACE = 0x100003E00ULL;

inline bool is_ascii_space(std::uint8_t b) noexcept { return b <= 0x20 && ((ASCII_SPACE >> b) & 1) != 0; }

// Byte length of the white space code point that starts with the non-ASCII
// lead byte at p, or 0 when that code point is not white space. p starts a
// complete code point of valid UTF-8, so its continuation bytes may be read.
inline std::size_t wide_space_length(const std::uint8_t* p) noexcept {
    switch (p[0]) {
        case 0xC2:  // U+0085, U+00A0
            return p[1] == 0x85 || p[1] == 0xA0 ? 2 : 0;
        case 0xE1:  // U+1680
            return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
        case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F; U+205F
            if (p[1] == 0x80) return p[2] <= 0x8A || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3 : 0;
            return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
        case 0xE3:  // U+3000
            return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
        default:
            return 0;
    }
}

inline std::size_t sequence_length(std::uint8_t lead) noexcept { return lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// Calls emit(hash) for every shingle of the text, in order, in one pass over
// its bytes: the FNV-1a states of the (up to) three shingles open at a word
// advance together over each byte, instead of every word being hashed once
// per shingle it belongs to. The text must end with white space (a canonical
// text ends with its line feed), which ends every word without a bounds test.
template <class Emit>
void for_each_shingle(const std::uint8_t* p, const std::uint8_t* end, Emit&& emit) noexcept {
    // States of the shingles that began two words back, one word back and at
    // the current word.
    std::uint64_t two_back = 0, one_back = 0, current = 0;
    std::uint64_t words = 0;
    for (;;) {
        while (p != end) {
            if (*p < 0x80) {
                if (!is_ascii_space(*p)) break;
                ++p;
            } else {
                std::size_t n = wide_space_length(p);
                if (n == 0) break;
                p += n;
            }
        }
        if (p == end) break;

        // A new word: the two older open shingles take the joining space.
        two_back = (one_back ^ 0x20) * FNV_PRIME;
        one_back = (current ^ 0x20) * FNV_PRIME;
        current = FNV_OFFSET;
        for (;;) {
            std::uint8_t b = *p;
            std::size_t n = 1;
            if (b < 0x80) {
                if (is_ascii_space(b)) break;
            } else {
                if (wide_space_length(p) != 0) break;
                n = sequence_length(b);
            }
            for (std::size_t i = 0; i < n; ++i) {
                std::uint64_t x = p[i];
                two_back = (two_back ^ x) * FNV_PRIME;
                one_back = (one_back ^ x) * FNV_PRIME;
                current = (current ^ x) * FNV_PRIME;
            }
            p += n;
        }
        if (++words >= SHINGLE_WORDS) emit(two_back);
    }
    // One or two words make one shorter shingle.
    if (words == 1) emit(current);
    if (words == 2) emit(one_back);
}

}  // namespace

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

std::array<std::uint64_t, SIGNATURE_LANES> minhash_seeds() noexcept { return lanes::SEEDS; }

Signature signature_with(LaneVariant variant, const std::uint8_t* text, std::size_t len) noexcept {
    const lanes::FoldFn fold = lanes::fold_of(variant);
    vorn_core::Bytes canonical = canonicalize(text, len);

    lanes::Minima minima;
    lanes::reset(minima);
    // Each shingle is folded in as soon as it is hashed: the vector work of
    // one shingle overlaps the (latency-bound) hashing of the next word.
    for_each_shingle(canonical.data(), canonical.data() + canonical.size(),
                     [&](std::uint64_t h) { fold(minima, &h, 1); });

    auto out = Signature::with_capacity(SIGNATURE_LANES);
    out.extend(minima.lane, SIGNATURE_LANES);
    return out;
}

Signature signature(const std::uint8_t* text, std::size_t len) noexcept {
    return signature_with(lanes::best(), text, len);
}

}  // namespace vorn_text
