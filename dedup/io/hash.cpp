// The distinct sorted set of a document's shingle hashes.
#include "vorn/dedup/io/hash.h"

#include <algorithm>
#include <bit>

namespace vorn::dedup {

void distinct_sorted(const std::uint64_t* hashes, std::size_t n, std::vector<std::uint64_t>& out) {
    out.resize(n);
    // Hashes spread evenly, so a pass that buckets them by their top bits (a
    // bucket for every one or two) leaves buckets of a few to sort: several
    // times faster than sorting them whole. Each bucket is sorted by
    // std::sort, so hashes made to share their top bits cost no more than
    // that.
    const auto bits = static_cast<unsigned>(std::min<std::size_t>(std::bit_width(n / 2), 16));
    if (bits < 4) {
        std::copy(hashes, hashes + n, out.begin());
        std::sort(out.begin(), out.end());
    } else {
        const unsigned shift = 64 - bits;
        std::vector<std::size_t> start((std::size_t{1} << bits) + 1, 0);
        for (std::size_t i = 0; i < n; ++i) ++start[(hashes[i] >> shift) + 1];
        for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < n; ++i) out[next[hashes[i] >> shift]++] = hashes[i];
        for (std::size_t b = 0; b + 1 < start.size(); ++b) {
            if (start[b + 1] - start[b] > 1)
                std::sort(out.begin() + static_cast<std::ptrdiff_t>(start[b]),
                          out.begin() + static_cast<std::ptrdiff_t>(start[b + 1]));
        }
    }
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace vorn::dedup
