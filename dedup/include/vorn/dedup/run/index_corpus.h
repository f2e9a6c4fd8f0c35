// A corpus against a persistent index: its documents fingerprinted (or
// their stored fingerprints read) on the pool, as deduplicate reads them,
// and added to the index or looked up in it in groups.
#pragma once

#include <cstddef>
#include <functional>

#include "vorn/dedup/corpus/sources.h"
#include "vorn/dedup/formats/record.h"
#include "vorn/dedup/index/index.h"
#include "vorn/dedup/run/observer.h"

namespace vorn::dedup {

// What index_corpus counted.
struct IndexRunSummary {
    std::size_t documents = 0;      // read, skipped ones included
    std::size_t skipped = 0;        // unreadable, malformed, or (adding) a repeated id
    std::size_t without_words = 0;  // nothing to compare
    std::size_t matched = 0;        // with at least one match
    std::size_t replaced = 0;       // adding with `replace`: in place of a stored document of its id
    IdsSeen ids;                    // JSON Lines documents with and without ids
};

// Reads a corpus on the pool and adds (or queries) its documents in groups;
// `report` receives each one's outcome in input order, as the groups
// complete. Adding does not commit. The texts are segmented when the index
// holds segmented ones, whatever Corpus::segment says; asking for it of an
// index that does not is an IndexError (usage). Throws InputError for an
// input that cannot be read at all (stored fingerprints of the other kind
// of text among them), IndexError from the index.
IndexRunSummary index_corpus(Index& index, bool add, const Corpus& corpus, unsigned threads, Observer& observer,
                             const std::function<void(const Record&, const IndexOutcome&)>& report);
// The same, adding, with every document replacing a stored one of its id
// when `replace` (IndexDocument::replace).
IndexRunSummary index_corpus(Index& index, bool add, bool replace, const Corpus& corpus, unsigned threads,
                             Observer& observer, const std::function<void(const Record&, const IndexOutcome&)>& report);

}  // namespace vorn::dedup
