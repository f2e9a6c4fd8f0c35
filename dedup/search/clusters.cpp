// Union-find over the pairs, cluster numbering and the pairs' grouping.
#include "dedup/search/clusters.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "vorn/dedup/io/bytes.h"

namespace vorn::dedup {

namespace {

std::atomic_ref<DocNumber> at(DocNumber* p, DocNumber x) { return std::atomic_ref<DocNumber>(p[x]); }

}  // namespace

Clusters::Clusters(std::size_t documents, MemoryBudget* budget)
    : own_budget_(budget == nullptr ? std::make_unique<MemoryBudget>() : nullptr),
      budget_(budget != nullptr ? budget : own_budget_.get()),
      parent_(*budget_),
      paired_(*budget_),
      start_(*budget_),
      members_(*budget_) {
    add_documents(documents);
}

void Clusters::take(Buffer& b, std::size_t bytes) {
    if (bytes <= b.capacity()) return;
    // Steps of an eighth: few remaps, little taken ahead.
    if (!b.grow(std::max(bytes, b.capacity() + b.capacity() / 8 + (1 << 16))) && !b.grow(bytes)) b.force_grow(bytes);
}

void Clusters::add_documents(std::size_t n) {
    if (n == 0) return;
    const std::size_t from = documents_;
    documents_ += n;
    const std::size_t held = documents_ * sizeof(DocNumber) + (documents_ + 7) / 8;
    if (held > budget_->limit()) {
        throw BudgetError(Error::Kind::memory, "",
                          "the memory budget (" + human_bytes(budget_->limit()) +
                              ") is too small for the clusters of " + std::to_string(documents_) + " documents (" +
                              human_bytes(held) + ")");
    }
    take(parent_, documents_ * sizeof(DocNumber));
    take(paired_, (documents_ + 7) / 8);
    DocNumber* p = words(parent_);
    for (std::size_t d = from; d < documents_; ++d) p[d] = static_cast<DocNumber>(d);
    // Fresh pages read as zero: the new documents' bits are clear.
}

DocNumber Clusters::root(DocNumber x) const {
    DocNumber* p = words(parent_);
    for (DocNumber up; (up = at(p, x).load(std::memory_order_relaxed)) != x;) x = up;
    return x;
}

DocNumber Clusters::find(DocNumber x) {
    DocNumber* p = words(parent_);
    for (;;) {
        const DocNumber up = at(p, x).load(std::memory_order_relaxed);
        if (up == x) return x;
        // Halving: each step points x at its grandparent, still an ancestor.
        const DocNumber grand = at(p, up).load(std::memory_order_relaxed);
        at(p, x).store(grand, std::memory_order_relaxed);
        x = grand;
    }
}

bool Clusters::connected(DocNumber a, DocNumber b) const { return root(a) == root(b); }

bool Clusters::paired(DocNumber d) const {
    return (std::to_integer<unsigned>(paired_.data()[d / 8]) >> (d % 8) & 1u) != 0;
}

void Clusters::join(DocNumber a, DocNumber b) {
    paired_.data()[a / 8] |= std::byte{1} << (a % 8);
    paired_.data()[b / 8] |= std::byte{1} << (b % 8);
    a = find(a);
    b = find(b);
    if (a != b) at(words(parent_), std::max(a, b)).store(std::min(a, b), std::memory_order_relaxed);
}

std::size_t Clusters::numbering_bytes() const {
    // At most one cluster per two documents, each with a start; each
    // document in a cluster listed once.
    return (documents_ / 2 + 3) * sizeof(std::uint32_t) + documents_ * sizeof(DocNumber);
}

void Clusters::number() {
    DocNumber* p = words(parent_);
    const std::size_t n = documents_;
    // Every document points at its root, which is never after it; then, in
    // number order, each root takes the next cluster number (0 when alone)
    // and every other document its root's, already assigned: the parents
    // become the clusters in place.
    std::size_t in_clusters = 0;
    for (std::size_t d = 0; d < n; ++d) p[d] = find(static_cast<DocNumber>(d));
    clusters_ = 0;
    for (std::size_t d = 0; d < n; ++d) {
        if (p[d] == d) {
            p[d] = paired(static_cast<DocNumber>(d)) ? static_cast<DocNumber>(++clusters_) : 0;
        } else {
            p[d] = p[p[d]];
        }
        in_clusters += p[d] != 0;
    }
    paired_.release();
    // Each cluster's count at start[c], summed into where it ends; filling
    // from the back then leaves start[c] where it begins, and start[C + 1]
    // holds the end of the last.
    take(start_, (clusters_ + 2) * sizeof(std::uint32_t));
    take(members_, std::max<std::size_t>(in_clusters, 1) * sizeof(DocNumber));
    std::uint32_t* start = words(start_);
    std::memset(start, 0, (clusters_ + 2) * sizeof(std::uint32_t));
    for (std::size_t d = 0; d < n; ++d) {
        if (p[d] != 0) ++start[p[d]];
    }
    for (std::size_t c = 1; c <= clusters_; ++c) start[c] += start[c - 1];
    start[clusters_ + 1] = start[clusters_];
    DocNumber* members = words(members_);
    for (std::size_t d = n; d-- > 0;) {
        if (p[d] != 0) members[--start[p[d]]] = static_cast<DocNumber>(d);
    }
}

std::span<const DocNumber> Clusters::members(std::uint32_t cluster) const {
    const std::uint32_t* start = words(start_);
    return {words(members_) + start[cluster], start[cluster + 1] - start[cluster]};
}

PairList::PairList(Workspace* space)
    : own_space_(space == nullptr ? std::make_unique<Workspace>() : nullptr),
      space_(space != nullptr ? *space : *own_space_),
      added_(space_.memory, space_.temp) {}

void PairList::add(std::span<const Pair> pairs) { added_.append(pairs.data(), pairs.size_bytes()); }

void PairList::group(const Clusters& clusters) {
    added_.flush();
    grouped_.emplace(space_);
    constexpr std::size_t CHUNK = 4096;
    Pair chunk[CHUNK];
    const std::uint64_t n = size();
    for (std::uint64_t i = 0; i < n; i += CHUNK) {
        const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, n - i));
        added_.read(i * sizeof(Pair), chunk, m * sizeof(Pair));
        for (std::size_t k = 0; k < m; ++k) {
            const Pair& p = chunk[k];
            grouped_->push({clusters.cluster_of(p.a), p.a, p.b, p.agree});
        }
    }
    added_ = Spool(space_.memory, space_.temp);
    grouped_->finish();
    Grouped g;
    if (grouped_->next(g)) ahead_ = g;
}

bool PairList::next(std::uint32_t cluster, Pair& out) {
    while (ahead_ && ahead_->cluster < cluster) {  // pairs of clusters the caller passed over
        Grouped g;
        ahead_ = grouped_->next(g) ? std::optional<Grouped>(g) : std::nullopt;
    }
    if (!ahead_ || ahead_->cluster != cluster) return false;
    out = {ahead_->a, ahead_->b, ahead_->agree};
    Grouped g;
    ahead_ = grouped_->next(g) ? std::optional<Grouped>(g) : std::nullopt;
    return true;
}

}  // namespace vorn::dedup
