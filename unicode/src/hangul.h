// The Hangul syllable algorithm (Unicode Standard, section 3.12): syllables
// decompose and compose by arithmetic, so the normalisation data has no
// records for them.
#pragma once

#include <cstdint>

namespace vorn::unicode::hangul {

inline constexpr std::uint32_t S_BASE = 0xAC00, L_BASE = 0x1100, V_BASE = 0x1161, T_BASE = 0x11A7;
inline constexpr std::uint32_t L_COUNT = 19, V_COUNT = 21, T_COUNT = 28;
inline constexpr std::uint32_t N_COUNT = V_COUNT * T_COUNT;  // 588
inline constexpr std::uint32_t S_COUNT = L_COUNT * N_COUNT;  // 11172

inline bool is_syllable(std::uint32_t cp) noexcept { return cp - S_BASE < S_COUNT; }

// The two or three jamo of a syllable; returns their count.
inline unsigned decompose(std::uint32_t syllable, std::uint32_t out[3]) noexcept {
    std::uint32_t s = syllable - S_BASE;
    out[0] = L_BASE + s / N_COUNT;
    out[1] = V_BASE + (s % N_COUNT) / T_COUNT;
    if (s % T_COUNT == 0) return 2;
    out[2] = T_BASE + s % T_COUNT;
    return 3;
}

// The Hangul composite of (h, e), or 0 when they are no L V or LV T pair.
inline std::uint32_t compose(std::uint32_t h, std::uint32_t e) noexcept {
    if (e - V_BASE < V_COUNT && h - L_BASE < L_COUNT) {
        return h * N_COUNT + e * T_COUNT - 2639516;  // = S_BASE + ((h - L_BASE) * V_COUNT + (e - V_BASE)) * T_COUNT
    }
    if (h - S_BASE < S_COUNT && (h - S_BASE) % T_COUNT == 0 && e - (T_BASE + 1) < T_COUNT - 1) {
        return h + e - T_BASE;
    }
    return 0;
}

}  // namespace vorn::unicode::hangul
