// A keyed 128-bit hash of byte strings, by which ids are compared.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "dedup/search/banding.h"

namespace vorn::dedup {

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

}  // namespace vorn::dedup
