// The shingle sets of a run.
#include "dedup/search/shingle_sets.h"

#include <stdexcept>

namespace vorn::dedup {

namespace {

constexpr std::size_t HASH = sizeof(std::uint64_t);

}  // namespace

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
