// How a candidate pair is judged: by the share of its 128 lanes that agree
// (the estimate), or by the true Jaccard similarity of the two documents'
// shingle sets (shingle_sets.h holds them for a run), and how each is
// written in the outputs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vorn::dedup {

// How a candidate pair is judged.
enum class Verify {
    estimate,  // by the share of its 128 lanes that agree
    exact,     // by the true Jaccard similarity of its shingle sets
};

// Where candidates come from: pairs whose estimate reaches this share of
// the lanes, in bands chosen for it. For exact verification it lies a margin
// below the threshold, so that a pair whose estimate under-rates it is
// still verified: the estimate of a pair at similarity s has standard
// deviation sqrt(s(1 - s) / 128) (0.044 at 0.5, 0.042 at 0.65, 0.035 at 0.8,
// 0.027 at 0.9), and four of them leave a pair at the threshold outside
// with a chance of 1 in 34,000 at 0.5 to 1 in 6,800 at 0.9 (where the
// lanes' binomial leans left), pairs above it with less, while each further
// one would make many more pairs candidates to find hardly any more.
double candidate_threshold(double threshold, Verify verify);

// The sizes of the intersection and union of two sets.
struct Overlap {
    std::uint64_t shared = 0, total = 0;
    double similarity() const { return total == 0 ? 1.0 : static_cast<double>(shared) / static_cast<double>(total); }
};

// Of two ascending sets without repeats: a merge.
Overlap overlap(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);

// A true similarity as the outputs write it: the shortest decimal that
// reads back as the same double ("1" for equal sets).
std::string exact_similarity_text(const Overlap& o);

}  // namespace vorn::dedup
