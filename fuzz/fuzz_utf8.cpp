// UTF-8 validation, every kernel this processor runs, against the Unicode
// Standard's table of well-formed sequences: on the input as it is and on
// every suffix that starts within the first vector, so that each byte meets
// the vector kernels at every offset. Deviations are not tolerated.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "vorn/core/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vorn::core::cpu::Isa;
    for (std::size_t skip = 0; skip < 64 && skip <= size; ++skip) {
        const bool want = vorn::fuzz::well_formed(data + skip, size - skip);
        for (Isa isa : {Isa::portable, Isa::avx2, Isa::avx512, Isa::avx512_vbmi}) {
            if (!vorn::core::cpu::supports(isa)) continue;
            REQUIRE(vorn::core::utf8::is_valid(data + skip, size - skip, isa) == want);
        }
    }
    return 0;
}
