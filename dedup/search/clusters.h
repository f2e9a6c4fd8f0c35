// What the pairs of a search form: clusters, the connected components of
// the pairs numbered from 1 in the order of their first document (so their
// numbers depend on the input order alone), and the pairs grouped by the
// cluster they fall in. The clusters are what stays in memory per document
// (4 bytes and a bit, then 4 more per document in a cluster); the pairs go
// to disk when the memory budget has no room for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "vorn/dedup/formats/record.h"
#include "vorn/dedup/search/search.h"
#include "dedup/io/external_sort.h"
#include "dedup/io/spill.h"

namespace vorn::dedup {

class Clusters {
public:
    // `documents` numbered from 0 (add_documents adds more); `budget`
    // (null: no limit) counts what the clusters hold. Throws BudgetError
    // when that alone is more than the budget.
    explicit Clusters(std::size_t documents = 0, MemoryBudget* budget = nullptr);

    void add_documents(std::size_t n);
    std::size_t documents() const { return documents_; }

    void join(DocNumber a, DocNumber b);
    // Whether `a` and `b` are already in one cluster. Safe on any number of
    // threads while one other thread joins: a join it misses only makes the
    // answer false.
    bool connected(DocNumber a, DocNumber b) const;
    // Numbers the clusters, after the last join.
    void number();

    std::size_t size() const { return clusters_; }
    // The cluster of `d`, from 1; 0 when it is in no pair.
    std::uint32_t cluster_of(DocNumber d) const { return words(parent_)[d]; }
    // A cluster's documents in number order, for `cluster` from 1 to size().
    std::span<const DocNumber> members(std::uint32_t cluster) const;

    // What numbering needs beside what the clusters already hold.
    std::size_t numbering_bytes() const;

private:
    static DocNumber* words(const Buffer& b) { return reinterpret_cast<DocNumber*>(b.data()); }
    DocNumber root(DocNumber x) const;
    DocNumber find(DocNumber x);
    bool paired(DocNumber d) const;
    // Grows `b` to `bytes`, within the budget if it can, past it if it must.
    void take(Buffer& b, std::size_t bytes);

    std::unique_ptr<MemoryBudget> own_budget_;  // when the caller gives none
    MemoryBudget* budget_;
    // Union-find (the smallest member is the root); once numbered, each
    // document's cluster.
    Buffer parent_;
    Buffer paired_;   // a bit per document: in some pair
    Buffer start_;    // where each cluster's members begin in members_
    Buffer members_;  // documents in clusters, cluster by cluster
    std::size_t documents_ = 0;
    std::size_t clusters_ = 0;
};

// The pairs of a search, in memory while the budget has room and on disk
// after, and then grouped by cluster.
class PairList {
public:
    // `space` (null: memory without limit) holds the pairs.
    explicit PairList(Workspace* space = nullptr);

    void add(std::span<const Pair> pairs);
    std::uint64_t size() const { return added_.size() / sizeof(Pair); }
    // Moves the pairs held in memory to disk, to make room.
    void spill() { added_.spill(); }

    // Orders the pairs by cluster, then by their documents' numbers.
    void group(const Clusters& clusters);
    // After group(), the pairs cluster by cluster: the next pair of
    // `cluster`, false when it has no more. Clusters are read in increasing
    // order.
    bool next(std::uint32_t cluster, Pair& out);

private:
    struct Grouped {
        std::uint32_t cluster, a, b, agree;
        bool operator<(const Grouped& o) const {
            return cluster != o.cluster ? cluster < o.cluster : a != o.a ? a < o.a : b < o.b;
        }
    };

    std::unique_ptr<Workspace> own_space_;  // when the caller gives none
    Workspace& space_;
    Spool added_;  // as found, before they can be grouped
    std::optional<ExternalSorter<Grouped>> grouped_;
    std::optional<Grouped> ahead_;  // read, not yet asked for
};

}  // namespace vorn::dedup
