// The near-duplicate search over numbered documents. Documents arrive as a
// stream of (number, lanes); run() then finds every pair that shares a band
// and whose lanes agree on at least the threshold's share of all 128, and
// hands the pairs to a sink in batches. Documents with identical lanes are
// paired only with the first of them and left out of the banded search, so
// k copies of one page cost k pairs, not k^2.
//
// The search holds a few bits per document; lanes and band keys stay in
// memory while its workspace's budget has room and go to disk after, with
// the same pairs found either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "vorn/dedup/formats/record.h"
#include "vorn/dedup/search/banding.h"

namespace vorn::dedup {

class Clusters;
class ShingleSets;
struct Workspace;

struct Pair {
    DocNumber a, b;       // a < b
    std::uint32_t agree;  // lanes that agree, of 128
};

struct SearchOptions {
    double threshold = DEFAULT_THRESHOLD;
    Banding banding;       // bands * rows <= 128
    unsigned threads = 0;  // 0: default_thread_count()
};

struct SearchCounts {
    std::size_t identical = 0;   // documents paired as exact copies of an earlier one
    std::size_t candidates = 0;  // pairs that shared a band and were verified
    std::size_t joined = 0;      // pairs that shared a band, left unverified: already in one cluster
    std::size_t compared = 0;    // candidates whose shingle sets were compared (exact verification)
    std::size_t pairs = 0;       // pairs handed to the sink, the identical ones included
};

// Receives the pairs in batches, one call at a time (possibly from the
// search's own threads), each pair once and in no particular order.
using PairSink = std::function<void(std::span<const Pair>)>;

class Search {
public:
    virtual ~Search() = default;
    // The next document: `d` is the number of documents added before it.
    virtual void add(DocNumber d, const Signature& lanes) = 0;
    // Leaves an added document out of the pairs (its id repeats an earlier one's).
    virtual void exclude(DocNumber d) = 0;
    // Finds the pairs, once, after the last add. An exception from the sink
    // stops the search and passes through. With `joined`, the clusters the
    // sink joins the pairs into, a pair whose documents are already in one
    // cluster is not verified: the clusters come out the same, but not every
    // pair is found. With `exact`, the documents' shingle sets, a pair is
    // found when the true similarity of its sets reaches the threshold;
    // candidates are then the pairs whose lanes reach candidate_threshold(),
    // copies (equal lanes) included.
    virtual SearchCounts run(const PairSink& sink, const Clusters* joined = nullptr,
                             const ShingleSets* exact = nullptr) = 0;
};

// The search draws on `workspace` for memory and temporary files (null:
// memory without limit).
std::unique_ptr<Search> make_search(const SearchOptions& options, Workspace* workspace = nullptr);

// The fewest agreeing lanes, of 128, that reach the threshold.
std::uint32_t lanes_needed(double threshold);

inline std::uint32_t agreeing_lanes(const std::uint64_t* a, const std::uint64_t* b) {
    std::uint32_t agree = 0;
    for (std::size_t l = 0; l < LANES; ++l) agree += a[l] == b[l] ? 1u : 0u;
    return agree;
}

// The similarity of `agree` lanes of 128 as the outputs write it: exact
// (every such fraction is a short binary number), "1" for all of them.
std::string similarity_text(std::uint32_t agree);

}  // namespace vorn::dedup
