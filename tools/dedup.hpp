// vorn-text dedup: near-duplicate pairs and their clusters over a corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn_tools {

struct Banding {
    unsigned bands = 0;
    unsigned rows = 0;
};

// The chance that a pair whose lanes agree with probability s (the Jaccard
// similarity of the two texts) shares at least one whole band.
double candidate_probability(double s, Banding b);

// The most rows per band (fewest candidates to verify) for which a pair at
// the threshold still becomes a candidate with probability at least
// kMinCandidateProbability, with as many bands as fit in the 128 lanes.
inline constexpr double kMinCandidateProbability = 0.995;
Banding choose_banding(double threshold);

// The default threshold. Over three-word shingles, editing a fraction f of a
// text's words leaves a similarity of about (1 - 3f) / (1 + 3f): 0.65 holds
// copies with up to about 7% of their words changed, deleted or moved, and
// copies of copies with a few per cent each. At 0.8 a copy with 4% edited
// would already fall outside, and a 128-lane estimate (standard deviation
// about 0.04) would decide the common 2-5% edits by chance.
inline constexpr double kDefaultThreshold = 0.65;

int cmd_dedup(const std::vector<std::string>& args);

}  // namespace vorn_tools
