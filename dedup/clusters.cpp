// Union-find over the pairs, cluster numbering and the pairs' grouping.
#include "dedup/clusters.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace vorn::dedup {

Clusters::Clusters(std::size_t documents) : parent_(documents), paired_(documents, false) {
    std::iota(parent_.begin(), parent_.end(), DocNumber{0});
}

DocNumber Clusters::find(DocNumber x) {
    while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
    return x;
}

void Clusters::join(DocNumber a, DocNumber b) {
    paired_[a] = paired_[b] = true;
    a = find(a);
    b = find(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
}

void Clusters::number() {
    const std::size_t n = parent_.size();
    cluster_.assign(n, 0);
    std::vector<std::size_t> sizes;
    for (DocNumber d = 0; d < n; ++d) {
        if (!paired_[d]) continue;
        const DocNumber root = find(d);
        if (root == d) {  // the root is its cluster's first document
            sizes.push_back(0);
            cluster_[d] = static_cast<std::uint32_t>(sizes.size());
        } else {
            cluster_[d] = cluster_[root];
        }
        ++sizes[cluster_[d] - 1];
    }
    start_.assign(sizes.size() + 1, 0);
    std::partial_sum(sizes.begin(), sizes.end(), start_.begin() + 1);
    members_.resize(start_.back());
    std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
    for (DocNumber d = 0; d < n; ++d) {
        if (cluster_[d] != 0) members_[next[cluster_[d] - 1]++] = d;
    }
}

std::span<const DocNumber> Clusters::members(std::uint32_t cluster) const {
    return std::span<const DocNumber>(members_).subspan(start_[cluster - 1], start_[cluster] - start_[cluster - 1]);
}

void PairList::group(const Clusters& clusters) {
    auto key = [&](const Pair& p) { return std::make_tuple(clusters.cluster_of(p.a), p.a, p.b); };
    std::sort(pairs_.begin(), pairs_.end(), [&](const Pair& x, const Pair& y) { return key(x) < key(y); });
    start_.assign(clusters.size() + 1, 0);
    for (const Pair& p : pairs_) ++start_[clusters.cluster_of(p.a)];
    std::partial_sum(start_.begin(), start_.end(), start_.begin());
}

std::span<const Pair> PairList::of(std::uint32_t cluster) const {
    return std::span<const Pair>(pairs_).subspan(start_[cluster - 1], start_[cluster] - start_[cluster - 1]);
}

}  // namespace vorn::dedup
