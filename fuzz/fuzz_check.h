// What the fuzz targets share: a failed check that stops the run loudly, and
// the Unicode Standard's table of well-formed UTF-8 byte sequences, an
// oracle independent of the library's own validation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vorn::fuzz {

[[noreturn]] inline void fail(const char* file, const char* what) {
    std::fprintf(stderr, "%s: check failed: %s\n", file, what);
    std::abort();
}

// The length of the well-formed UTF-8 sequence at p[0, n), or 0; row by row
// from the table.
inline std::size_t strict_length(const std::uint8_t* p, std::size_t n) {
    static constexpr struct {
        std::uint8_t lo0, hi0, lo1, hi1;
        std::size_t len;
    } rows[] = {
        {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
        {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
        {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    auto in = [](std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; };
    if (n == 0) return 0;
    for (const auto& r : rows) {
        if (!in(p[0], r.lo0, r.hi0)) continue;
        if (n < r.len) return 0;
        if (r.len > 1 && !in(p[1], r.lo1, r.hi1)) return 0;
        for (std::size_t k = 2; k < r.len; ++k) {
            if (!in(p[k], 0x80, 0xBF)) return 0;
        }
        return r.len;
    }
    return 0;
}

// Whether all of p[0, n) is well-formed UTF-8, by the table.
inline bool well_formed(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
        const std::size_t len = strict_length(p + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

inline bool well_formed(std::string_view s) {
    return well_formed(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace vorn::fuzz

#define REQUIRE(cond)                                   \
    do {                                                \
        if (!(cond)) vorn::fuzz::fail(__FILE__, #cond); \
    } while (0)
