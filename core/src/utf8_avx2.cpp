#include <immintrin.h>

#include "utf8_kernels.h"

namespace vorn::core::utf8 {

__attribute__((target("avx2"))) const std::uint8_t* skip_ascii_avx2(const std::uint8_t* p,
                                                                    const std::uint8_t* end) noexcept {
    const auto* v = reinterpret_cast<const __m256i*>(p);
    while (end - p >= 128) {
        __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)),
                                      _mm256_or_si256(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3)));
        if (_mm256_movemask_epi8(any) != 0) break;
        p += 128;
        v += 4;
    }
    return skip_ascii_portable(p, end);
}

}  // namespace vorn::core::utf8
