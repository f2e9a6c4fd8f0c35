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

int cmd_dedup(const std::vector<std::string>& args);

}  // namespace vorn_tools
