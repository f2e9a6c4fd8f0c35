// The shingle sets of a run and their true similarity.
#include "dedup/search/shingle_sets.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace vorn::dedup {

namespace {

constexpr std::size_t HASH = sizeof(std::uint64_t);

// Standard deviations of the estimate between the threshold and where
// candidates begin (see candidate_threshold).
constexpr double MARGIN_DEVIATIONS = 4.0;

}  // namespace

double candidate_threshold(double threshold, Verify verify) {
    if (verify == Verify::estimate) return threshold;
    const double deviation = std::sqrt(threshold * (1.0 - threshold) / static_cast<double>(LANES));
    return std::max(threshold - MARGIN_DEVIATIONS * deviation, 1.0 / static_cast<double>(LANES));
}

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

void ShingleSets::add(DocNumber d, std::span<const std::uint64_t> set) {
    if (d != size_) throw std::logic_error("shingle sets are added in number order");
    hashes_.append(set.data(), set.size_bytes());
    count_ += set.size();
    ends_.append(&count_, sizeof count_);
    ++size_;
}

void ShingleSets::finish() {
    ends_.flush();
    hashes_.flush();
}

std::span<const std::uint64_t> ShingleSets::set(DocNumber d, std::vector<std::uint64_t>& slot) const {
    std::uint64_t bounds[2] = {0, 0};  // where the set begins and ends
    if (d == 0) {
        ends_.read(0, bounds + 1, HASH);
    } else {
        ends_.read((std::uint64_t{d} - 1) * HASH, bounds, 2 * HASH);
    }
    const auto n = static_cast<std::size_t>(bounds[1] - bounds[0]);
    if (const std::byte* p = hashes_.view(bounds[0] * HASH)) {
        return {reinterpret_cast<const std::uint64_t*>(p), n};
    }
    slot.resize(n);
    hashes_.read(bounds[0] * HASH, slot.data(), n * HASH);
    return {slot.data(), n};
}

Overlap ShingleSets::overlap(DocNumber a, DocNumber b, SetScratch& scratch) const {
    return dedup::overlap(set(a, scratch.a), set(b, scratch.b));
}

}  // namespace vorn::dedup
