// The lane loop's kernels and the one-pass shingle hashing, for the tests
// that hold them to their definitions and the benchmark that times them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/core/cpu.h"
#include "vorn/text/text.h"

namespace vorn::testing {

// Folds `count` shingle hashes into the minima.
using FoldFn = void (*)(text::Minima& m, const std::uint64_t* hashes, std::size_t count) noexcept;

// The lane loop of `isa`, which this processor must run.
FoldFn fold_kernel(core::cpu::Isa isa) noexcept;

// The AVX-512 hashing of long text in eight stretches over the whole text,
// then its end, folded into `m`, with the words it counted; false, with `m`
// untouched, when it does not serve the text. Needs AVX-512.
bool fold_stretches_avx512(text::Minima& m, const std::uint8_t* text, std::size_t len, std::uint64_t& words) noexcept;

// The shingles of a text folded piece by piece with the kernels of `isa`:
// the pieces end at `ends` (ascending code point boundaries, the last one
// the text's length). Returns the word count.
std::uint64_t fold_in_pieces(text::Minima& m, const std::uint8_t* text, const std::vector<std::size_t>& ends,
                             core::cpu::Isa isa) noexcept;

// The shingle hashes of a canonical text from the one-pass walk, in order.
std::vector<std::uint64_t> one_pass_hashes(const std::uint8_t* text, std::size_t len);

}  // namespace vorn::testing
