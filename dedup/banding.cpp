// Banding arithmetic and the band keys.
#include "dedup/banding.hpp"

#include <cmath>

namespace vorn::dedup {

std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

double candidate_probability(double s, Banding b) {
    return 1.0 - std::pow(1.0 - std::pow(s, b.rows), b.bands);
}

Banding choose_banding(double threshold) {
    Banding best{static_cast<unsigned>(kLanes), 1};
    for (unsigned rows = 1; rows <= kLanes; ++rows) {
        Banding b{static_cast<unsigned>(kLanes / rows), rows};
        if (candidate_probability(threshold, b) >= kMinCandidateProbability) best = b;
    }
    return best;
}

void band_keys(const Signature& lanes, Banding b, std::uint64_t* keys) {
    for (unsigned band = 0; band < b.bands; ++band) {
        std::uint64_t h = band;
        for (unsigned row = 0; row < b.rows; ++row) h = mix64(h ^ lanes[band * b.rows + row]);
        keys[band] = h;
    }
}

}  // namespace vorn::dedup
