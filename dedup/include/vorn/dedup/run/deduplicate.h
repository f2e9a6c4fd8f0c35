// The near-duplicate run, over a corpus or over signatures already in
// memory. Either way the documents are numbered and streamed into the
// search; its pairs are joined into clusters and kept, spilled when
// numbering the clusters needs the room, and grouped by cluster: one
// pipeline for the command line, the Python package and any other caller.
//
// Over a corpus the documents are fingerprinted (or their stored
// fingerprints read) on the pool and named in a document table, repeats
// left out and every name made one document's own; the outcome (Found)
// reads back what went to disk. Over signatures (Python's arrays, a
// caller's own store) the outcome is in memory, in the numbers given.
// Everything that grows with the documents draws on one memory budget and
// goes to temporary files past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vorn/dedup/corpus/sources.h"
#include "vorn/dedup/formats/record.h"
#include "vorn/dedup/io/memory.h"
#include "vorn/dedup/run/keep.h"
#include "vorn/dedup/run/observer.h"
#include "vorn/dedup/search/search.h"
#include "vorn/dedup/search/verify.h"

namespace vorn::dedup {

// Whether a document looks like text written without spaces between words
// (Chinese, Japanese, Thai): its "words" are then whole phrases, so its
// three-word shingles find only near-exact copies. Ordinary text averages
// under 10 bytes a word; this takes more than 24 over at least 100 bytes.
inline bool looks_unspaced(std::uint32_t words, std::uint64_t canonical_bytes) {
    return canonical_bytes >= 100 && canonical_bytes > std::uint64_t{24} * words;
}

struct DedupOptions {
    SearchOptions search;
    std::size_t memory = UNLIMITED_MEMORY;  // bytes the run's data may hold in memory
    std::string temp_dir;                   // for what does not fit; empty: $TMPDIR or /tmp
    // Clusters without their pairs: no pair list is kept, and a candidate
    // pair whose documents are already in one cluster is not verified.
    bool clusters_only = false;
    // Verify::exact: pairs judged by the true similarity of their shingle
    // sets (stored fingerprints need theirs stored beside them), with
    // candidates and banding from candidate_threshold(); the caller chooses
    // the banding (SearchOptions::banding) for that. A corpus only.
    Verify verify = Verify::estimate;
};

struct Summary {
    std::size_t documents = 0;       // read, skipped ones included
    std::size_t skipped = 0;         // not fingerprinted, or a repeat
    std::size_t without_words = 0;   // no shingles: nothing to compare, so left out
    std::size_t unspaced = 0;        // few words for their length (see looks_unspaced); 0 when segmenting
    IdsSeen ids;                     // JSON Lines documents with and without ids
    double fingerprint_seconds = 0;  // reading and fingerprinting, with the search's intake
    double search_seconds = 0;       // the search and the clusters after it
    SearchCounts search;
};

// The outcome of a run over a corpus: the documents searched, numbered from
// 0 in input order, their clusters and pairs. Its parts read back what went
// to temporary files, which it holds until it goes. One thread at a time.
class Found {
public:
    struct Parts;  // the engine's own view (run/found.h)

    explicit Found(std::unique_ptr<Parts> parts);
    Found(Found&&) noexcept;
    Found& operator=(Found&&) noexcept;
    ~Found();

    const Summary& summary() const;

    std::size_t documents() const;
    // A document's name: its path or id, made its own (FILE:ID, FILE:LINE)
    // where documents shared one. The second form reuses `out`'s capacity.
    std::string id(DocNumber d) const;
    void id(DocNumber d, std::string& out) const;

    // The clusters, numbered from 1 in the order of their first document.
    std::size_t clusters() const;
    // The cluster of `d`, or 0 when it is in no pair.
    std::uint32_t cluster_of(DocNumber d) const;
    // A cluster's documents in number order.
    std::span<const DocNumber> members(std::uint32_t cluster) const;
    // The pairs of each cluster, read once (none with clusters_only): the
    // next pair of `cluster`, false when it has no more; clusters are read
    // in increasing order. Throws SpillError when they cannot be read back.
    bool next_pair(std::uint32_t cluster, Pair& out);
    std::uint64_t pairs() const;

    // Whether the run verified exactly; then the true similarity of two
    // documents' shingle sets.
    bool exact() const;
    Overlap overlap(DocNumber a, DocNumber b) const;

    // The memory the run's data held at most, its budget and what the
    // budget has left; the bytes written to temporary files, and where.
    std::size_t memory_peak() const;
    std::size_t memory_limit() const;
    std::size_t memory_room() const;
    std::uint64_t spilled() const;
    const std::string& temporary_directory() const;

    const Parts& parts() const { return *parts_; }

private:
    std::unique_ptr<Parts> parts_;
};

// Throws InputError for an input that cannot be read at all (stored
// fingerprints without their shingle sets, under Verify::exact), SpillError
// when the temporary directory cannot take what does not fit in memory,
// BudgetError when what must stay in memory does not fit; an exception from
// the observer stops the run and passes through.
Found deduplicate(const Corpus& corpus, const DedupOptions& options, Observer& observer);

// What a run over signatures is given besides them.
struct SignatureOptions {
    SearchOptions search;
    std::size_t memory = UNLIMITED_MEMORY;  // as DedupOptions
    std::string temp_dir;
    // Which signatures are compared (empty: all): one that is not (a text
    // without words) is in no cluster.
    std::span<const bool> compared;
    // Each cluster's survivor by this rule, over `ranks` (one per signature,
    // keep_rank()) when the rule ranks.
    KeepRule::Policy keep = KeepRule::Policy::first;
    std::span<const Rank> ranks;
};

// The clusters of documents numbered as given.
struct Clustered {
    std::vector<std::uint32_t> cluster_of;  // per document: its cluster, from 1, or 0 when in none
    std::vector<Pair> pairs;                // ordered by cluster, then a, then b
    std::vector<DocNumber> survivors;       // cluster c's at c - 1
    SearchCounts counts;
};

// The same search over signatures, numbered as given, outcome in memory.
// Throws as deduplicate() over a corpus does (SpillError, BudgetError, the
// observer's); std::invalid_argument when `compared` or `ranks` has not
// one entry per signature.
Clustered deduplicate(std::span<const Signature> signatures, const SignatureOptions& options, Observer& observer);

// The clusters of pairs found elsewhere (the Dask search's): `n` documents
// joined by the pairs (a[i], b[i]), with each cluster's survivor by `keep`
// over `ranks` (one per document when the rule ranks); no pairs kept.
// Throws std::out_of_range for a document past `n`.
Clustered cluster_pairs(std::size_t n, std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                        KeepRule::Policy keep, std::span<const Rank> ranks);

}  // namespace vorn::dedup
