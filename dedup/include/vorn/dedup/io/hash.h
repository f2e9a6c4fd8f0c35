// The engine's hashes of its own making: the 64-bit mixer every key is built
// from (band keys, the lanes' and ids' keys of the index, the shingle sets'
// keys), a keyed 128-bit hash by which ids are compared, and the distinct
// sorted set of a document's shingle hashes. What they give is part of the
// index's and the shingle files' formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vorn::dedup {

// A 64-bit finaliser (SplitMix64's): every input bit reaches every output bit.
inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

// 128 bits of `bytes` keyed by `key`: two chains of mix64 over its 8-byte
// words, the length in the seed. Equal only for equal bytes, but by chance.
inline void keyed_hash(std::string_view bytes, const std::uint64_t key[2], std::uint64_t out[2]) {
    out[0] = key[0] ^ bytes.size();
    out[1] = key[1] ^ bytes.size();
    auto mix = [&](std::uint64_t word) {
        out[0] = mix64(out[0] ^ word);
        out[1] = mix64(out[1] ^ word);
    };
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        mix(word);
    }
    std::uint64_t tail = 0;
    if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
    mix(tail);
}

// The set of `n` hashes (in any order, repeats allowed): ascending, without
// repeats, in `out`.
void distinct_sorted(const std::uint64_t* hashes, std::size_t n, std::vector<std::uint64_t>& out);

}  // namespace vorn::dedup
