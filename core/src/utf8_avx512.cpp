#include <immintrin.h>

#include "utf8_kernels.h"

namespace vorn::core::utf8 {

__attribute__((target("avx512f,avx512bw"))) const std::uint8_t* skip_ascii_avx512(const std::uint8_t* p,
                                                                                  const std::uint8_t* end) noexcept {
    while (end - p >= 256) {
        __m512i any = _mm512_or_si512(_mm512_or_si512(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 64)),
                                      _mm512_or_si512(_mm512_loadu_si512(p + 128), _mm512_loadu_si512(p + 192)));
        if (_mm512_movepi8_mask(any) != 0) break;
        p += 256;
    }
    return skip_ascii_portable(p, end);
}

}  // namespace vorn::core::utf8
