// The margin of exact verification, and the true similarity of two sets.
#include "vorn/dedup/search/verify.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "vorn/dedup/formats/record.h"

namespace vorn::dedup {

namespace {

// Standard deviations of the estimate between the threshold and where
// candidates begin (see candidate_threshold).
constexpr double MARGIN_DEVIATIONS = 4.0;

}  // namespace

double candidate_threshold(double threshold, Verify verify) {
    if (verify == Verify::estimate) return threshold;
    const double deviation = std::sqrt(threshold * (1.0 - threshold) / static_cast<double>(LANES));
    return std::max(threshold - MARGIN_DEVIATIONS * deviation, 1.0 / static_cast<double>(LANES));
}

Overlap overlap(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    std::uint64_t shared = 0;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) {
            ++i;
        } else if (b[j] < a[i]) {
            ++j;
        } else {
            ++shared, ++i, ++j;
        }
    }
    return {shared, a.size() + b.size() - shared};
}

std::string exact_similarity_text(const Overlap& o) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, o.similarity());
    return std::string(buf, r.ptr);
}

}  // namespace vorn::dedup
