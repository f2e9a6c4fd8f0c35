// The shingle sets of a run and their true similarity.
#include "dedup/search/shingle_sets.h"

#include <algorithm>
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
