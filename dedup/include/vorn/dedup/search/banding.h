// LSH banding over the 128 lanes: the choice of bands and rows for a
// threshold, the chance that a pair becomes a candidate, and the band keys
// that every search (in memory, spilled or a stored index) compares.
#pragma once

#include <cstdint>

#include "vorn/dedup/formats/record.h"
#include "vorn/dedup/io/hash.h"

namespace vorn::dedup {

struct Banding {
    unsigned bands = 0;
    unsigned rows = 0;
};

// The default threshold. Over three-word shingles, editing a fraction f of a
// text's words leaves a similarity of about (1 - 3f) / (1 + 3f): 0.65 holds
// copies with up to about 7% of their words changed, deleted or moved, and
// copies of copies with a few per cent each. At 0.8 a copy with 4% edited
// would already fall outside, and a 128-lane estimate (standard deviation
// about 0.04) would decide the common 2-5% edits by chance.
inline constexpr double DEFAULT_THRESHOLD = 0.65;

// The chance that a pair whose lanes agree with probability s (the Jaccard
// similarity of the two texts) shares at least one whole band.
double candidate_probability(double s, Banding b);

// The most rows per band (fewest candidates to verify) for which a pair at
// the threshold still becomes a candidate with probability at least
// MIN_CANDIDATE_PROBABILITY, with as many bands as fit in the 128 lanes.
inline constexpr double MIN_CANDIDATE_PROBABILITY = 0.995;
Banding choose_banding(double threshold);

// Each band's rows mixed into one 64-bit key, seeded with the band's number:
// two documents share a band when their keys for it are equal. `keys` holds
// b.bands entries.
void band_keys(const Signature& lanes, Banding b, std::uint64_t* keys);

// The key of one band, from 0.
inline std::uint64_t band_key(const std::uint64_t* lanes, Banding b, unsigned band) {
    std::uint64_t h = band;
    for (unsigned row = 0; row < b.rows; ++row) h = mix64(h ^ lanes[band * b.rows + row]);
    return h;
}

}  // namespace vorn::dedup
