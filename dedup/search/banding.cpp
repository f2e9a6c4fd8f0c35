// Banding arithmetic and the band keys.
#include "vorn/dedup/search/banding.h"

#include <cmath>

namespace vorn::dedup {

double candidate_probability(double s, Banding b) { return 1.0 - std::pow(1.0 - std::pow(s, b.rows), b.bands); }

Banding choose_banding(double threshold) {
    Banding best{static_cast<unsigned>(LANES), 1};
    for (unsigned rows = 1; rows <= LANES; ++rows) {
        Banding b{static_cast<unsigned>(LANES / rows), rows};
        if (candidate_probability(threshold, b) >= MIN_CANDIDATE_PROBABILITY) best = b;
    }
    return best;
}

void band_keys(const Signature& lanes, Banding b, std::uint64_t* keys) {
    for (unsigned band = 0; band < b.bands; ++band) keys[band] = band_key(lanes.data(), b, band);
}

}  // namespace vorn::dedup
