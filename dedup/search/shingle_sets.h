// Exact verification: each document's shingle set (the distinct 64-bit
// hashes its lanes fold), held while the run's memory budget has room and in
// a temporary file after, and the true Jaccard similarity of two of them
// (verify.h). The 128-lane estimate only chooses the candidates; a pair is
// reported when its sets' similarity reaches the threshold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn/dedup/formats/record.h"
#include "vorn/dedup/search/verify.h"
#include "dedup/io/spill.h"

namespace vorn::dedup {

// Where a thread reads sets that are on disk.
struct SetScratch {
    std::vector<std::uint64_t> a, b;
};

class ShingleSets {
public:
    explicit ShingleSets(Workspace& space) : ends_(space.memory, space.temp), hashes_(space.memory, space.temp) {}

    // Document `d`'s set (ascending, without repeats); documents come in
    // number order.
    void add(DocNumber d, std::span<const std::uint64_t> set);
    // After the last add; reads may then come from any thread.
    void finish();
    std::size_t size() const { return size_; }

    // The overlap of two documents' sets.
    Overlap overlap(DocNumber a, DocNumber b, SetScratch& scratch) const;

private:
    std::span<const std::uint64_t> set(DocNumber d, std::vector<std::uint64_t>& slot) const;

    Spool ends_;    // per document, where its set ends in hashes_ (in hashes)
    Spool hashes_;  // the sets one after another
    std::size_t size_ = 0;
    std::uint64_t count_ = 0;  // hashes so far
};

}  // namespace vorn::dedup
