// Canonical composition as nfc's algorithm reads, over the block's searches
// alone (ccc, compose_pair) and the Hangul arithmetic: the oracle that the
// index and the in-place composition are checked against, and the baseline
// the benchmark measures them by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vorn/testing/ucd.h"

namespace vorn::testing {

// Composes the decomposed, canonically ordered code points v[0, n).
inline std::vector<std::uint32_t> compose_by_search(const std::uint32_t* v, std::size_t n) {
    std::vector<std::uint32_t> out;
    out.reserve(n);
    std::optional<std::size_t> starter;
    std::uint8_t last_class = 0;  // of the last code point kept; 0 when that is the starter
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t e = v[k];
        std::uint8_t c = vorn::unicode::ccc(e);
        if (starter && (last_class == 0 || last_class < c)) {
            std::uint32_t h = out[*starter];
            std::optional<std::uint32_t> composite;
            if (e >= 0x1161 && e <= 0x1175 && h >= 0x1100 && h <= 0x1112) {
                composite = 0xAC00 + ((h - 0x1100) * 21 + (e - 0x1161)) * 28;
            } else if (h >= 0xAC00 && h <= 0xD7A3 && (h - 0xAC00) % 28 == 0 && e >= 0x11A8 && e <= 0x11C2) {
                composite = h + e - 0x11A7;
            } else {
                composite = vorn::unicode::compose_pair(h, e);
            }
            if (composite) {
                out[*starter] = *composite;
                continue;
            }
        }
        out.push_back(e);
        if (c == 0) starter = out.size() - 1;
        last_class = c;
    }
    return out;
}

}  // namespace vorn::testing
