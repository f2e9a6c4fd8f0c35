// A whole near-duplicate run over a corpus: documents fingerprinted (or
// their stored fingerprints read) on the pool, numbered in the document
// table and streamed into the search; repeated ids left out; the pairs
// gathered into clusters. Callers with signatures already in memory drive
// DocumentTable, Search and Clusters themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "dedup/clusters.hpp"
#include "dedup/document_table.hpp"
#include "dedup/search.hpp"
#include "dedup/sources.hpp"

namespace vorn::dedup {

// Whether a document looks like text written without spaces between words
// (Chinese, Japanese, Thai): its "words" are then whole phrases, so its
// three-word shingles find only near-exact copies. Ordinary text averages
// under 10 bytes a word; this takes more than 24 over at least 100 bytes.
inline bool looks_unspaced(std::uint32_t words, std::uint64_t canonical_bytes) {
    return canonical_bytes >= 100 && canonical_bytes > std::uint64_t{24} * words;
}

// What a run reports as it goes, on the calling thread.
class Observer {
public:
    virtual ~Observer() = default;
    // Another document read: the number so far, skipped ones included.
    virtual void fingerprinted(std::size_t /*documents*/) {}
    // A document left out: "ID: reason".
    virtual void skipped(const std::string& /*message*/) {}
    // Every document is in; the search begins.
    virtual void searching() {}
    // Each input item's outcome, in input order, with the number it entered
    // the search under (none: skipped, or without words).
    virtual void outcome(const Result& /*r*/, std::optional<DocNumber> /*d*/) {}
    // A document numbered before, then left out as a repeat.
    virtual void repeated(DocNumber /*d*/) {}
};

struct Summary {
    std::size_t documents = 0;      // read, skipped ones included
    std::size_t skipped = 0;        // not fingerprinted, or a repeated id
    std::size_t without_words = 0;  // no shingles: nothing to compare, so left out
    std::size_t unspaced = 0;       // few words for their length (see looks_unspaced)
    double fingerprint_seconds = 0;
    SearchCounts search;
};

struct Found {
    DocumentTable documents;
    Clusters clusters{0};
    PairList pairs;  // grouped by cluster
    Summary summary;
};

// Throws InputError for an input that cannot be read at all.
Found deduplicate(const Corpus& corpus, const SearchOptions& options, Observer& observer);

}  // namespace vorn::dedup
