// Strict UTF-8 validation: the portable kernel, sequence by sequence with a
// byte-range table and long ASCII runs skipped in bulk, and the choice of
// kernel per call.
#include "vorn/core/utf8.h"

#include "utf8_kernels.h"
#include "vorn/core/ascii.h"
#include "vorn/core/cpu.h"

namespace vorn::core::utf8 {
namespace {

constexpr cpu::Kernels<ValidateFn> VALIDATE = {is_valid_portable, is_valid_avx2, is_valid_avx512, is_valid_avx512_vbmi};

bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) noexcept { return b >= lo && b <= hi; }

}  // namespace

bool is_valid_portable(const std::uint8_t* text, std::size_t len) noexcept {
    const std::uint8_t* p = text;
    const std::uint8_t* end = text + len;
    while (p < end) {
        if (*p < 0x80) {
            // Short runs (between the letters of non-Latin text) go byte by byte.
            if (end - p < 16 || p[1] >= 0x80) {
                ++p;
                continue;
            }
            p = ascii::skip_ascii(p, end);
            continue;
        }
        std::uint8_t b0 = *p;
        std::size_t left = static_cast<std::size_t>(end - p);
        // The second byte's range depends on the lead byte; the rest are 80..BF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        std::size_t n;
        if (in(b0, 0xC2, 0xDF)) {
            n = 2;
        } else if (in(b0, 0xE0, 0xEF)) {
            n = 3;
            if (b0 == 0xE0) lo = 0xA0;       // no overlong 3-byte forms
            else if (b0 == 0xED) hi = 0x9F;  // no surrogates
        } else if (in(b0, 0xF0, 0xF4)) {
            n = 4;
            if (b0 == 0xF0) lo = 0x90;       // no overlong 4-byte forms
            else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;  // 80..C1 (stray continuation, overlong 2-byte) and F5..FF
        }
        if (left < n || !in(p[1], lo, hi)) return false;
        for (std::size_t i = 2; i < n; ++i) {
            if (!in(p[i], 0x80, 0xBF)) return false;
        }
        p += n;
    }
    return true;
}

bool is_valid(const std::uint8_t* text, std::size_t len, cpu::Isa isa) noexcept { return VALIDATE.of(isa)(text, len); }

}  // namespace vorn::core::utf8
