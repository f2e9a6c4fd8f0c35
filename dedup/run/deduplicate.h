// A whole near-duplicate run over a corpus: documents fingerprinted (or
// their stored fingerprints read) on the pool, numbered in the document
// table and streamed into the search; repeats left out and every name made
// one document's own; the pairs gathered into clusters. Everything that
// grows with the corpus draws on one memory budget and goes to temporary
// files past it. Callers with signatures already in memory drive
// DocumentTable, Search and Clusters themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dedup/search/clusters.h"
#include "dedup/search/document_table.h"
#include "dedup/search/search.h"
#include "dedup/search/shingle_sets.h"
#include "dedup/corpus/sources.h"
#include "dedup/io/spill.h"
#include "dedup/run/observer.h"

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
    std::size_t memory = MemoryBudget::unlimited;  // bytes the run's data may hold in memory
    std::string temp_dir;                          // for what does not fit; empty: $TMPDIR or /tmp
    // Clusters without their pairs: no pair list is kept, and a candidate
    // pair whose documents are already in one cluster is not verified.
    bool clusters_only = false;
    // Verify::exact: pairs judged by the true similarity of their shingle
    // sets (stored fingerprints need theirs stored beside them), with
    // candidates and banding from candidate_threshold(); the caller chooses
    // the banding (SearchOptions::banding) for that.
    Verify verify = Verify::estimate;
};

struct Summary {
    std::size_t documents = 0;       // read, skipped ones included
    std::size_t skipped = 0;         // not fingerprinted, or a repeat
    std::size_t without_words = 0;   // no shingles: nothing to compare, so left out
    std::size_t unspaced = 0;        // few words for their length (see looks_unspaced)
    double fingerprint_seconds = 0;  // reading and fingerprinting, with the search's intake
    double search_seconds = 0;       // the search and the clusters after it
    SearchCounts search;
};

// The outcome: its parts read back what went to disk, so it lives on the
// heap, where nothing moves it.
struct Found {
    explicit Found(const DedupOptions& options) : workspace(options.memory, options.temp_dir) {}
    Found(const Found&) = delete;
    Found& operator=(const Found&) = delete;

    Workspace workspace;
    DocumentTable documents{&workspace};
    Clusters clusters{0, &workspace.memory};
    PairList pairs{&workspace};       // grouped by cluster; empty with clusters_only
    std::optional<ShingleSets> sets;  // with Verify::exact
    Summary summary;
};

// Throws InputError for an input that cannot be read at all (stored
// fingerprints without their shingle sets, under Verify::exact), SpillError
// when the temporary directory cannot take what does not fit in memory,
// BudgetError when what must stay in memory does not fit.
std::unique_ptr<Found> deduplicate(const Corpus& corpus, const DedupOptions& options, Observer& observer);

}  // namespace vorn::dedup
