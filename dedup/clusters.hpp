// What the pairs of a search form: clusters, the connected components of
// the pairs numbered from 1 in the order of their first document (so their
// numbers depend on the input order alone), and the pairs grouped by the
// cluster they fall in. The clusters cost a few bytes per document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dedup/record.hpp"
#include "dedup/search.hpp"

namespace vorn::dedup {

class Clusters {
public:
    explicit Clusters(std::size_t documents);

    void join(DocNumber a, DocNumber b);
    // Numbers the clusters, after the last join.
    void number();

    std::size_t size() const { return start_.empty() ? 0 : start_.size() - 1; }
    // The cluster of `d`, from 1; 0 when it is in no pair.
    std::uint32_t cluster_of(DocNumber d) const { return cluster_[d]; }
    // A cluster's documents in number order, for `cluster` from 1 to size().
    std::span<const DocNumber> members(std::uint32_t cluster) const;

private:
    DocNumber find(DocNumber x);

    std::vector<DocNumber> parent_;  // union-find; the smallest member is the root
    std::vector<bool> paired_;
    std::vector<std::uint32_t> cluster_;
    std::vector<std::size_t> start_;  // where each cluster's members begin in members_
    std::vector<DocNumber> members_;
};

class PairList {
public:
    void add(std::span<const Pair> pairs) { pairs_.insert(pairs_.end(), pairs.begin(), pairs.end()); }
    std::size_t size() const { return pairs_.size(); }

    // Orders the pairs by cluster, then by their documents' numbers.
    void group(const Clusters& clusters);
    // A cluster's pairs, after group().
    std::span<const Pair> of(std::uint32_t cluster) const;

private:
    std::vector<Pair> pairs_;
    std::vector<std::size_t> start_;
};

}  // namespace vorn::dedup
