// The planner's arithmetic.
#include "vorn/dedup/search/plan.h"

#include <algorithm>
#include <cmath>

#include "vorn/dedup/search/search.h"

namespace vorn::dedup {

namespace {

// Bytes per document, as the search and the index hold them (README:
// "Memory and temporary files", "A persistent index").
constexpr std::uint64_t LANE_BYTES = 8 * LANES;  // the signature, read back to verify
constexpr std::uint64_t KEY_BYTES = 16;          // a band key and its document, per band
constexpr std::uint64_t NAME_BYTES = 56 + 24;    // the name's record and the hashes that settle names
constexpr std::uint64_t CLUSTER_BYTES = 9;       // union-find, paired bit and cluster lists, at most
constexpr std::uint64_t INDEX_BYTES = 1470;      // record, table entries and a short id
constexpr std::uint64_t INDEX_MEMORY = 40ull << 20;

// P(X = k) for X ~ Binomial(n, p), for every k.
std::vector<double> binomial(unsigned n, double p) {
    std::vector<double> out(n + 1);
    for (unsigned k = 0; k <= n; ++k) {
        out[k] = std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0)) * std::pow(p, k) *
                 std::pow(1 - p, n - k);
    }
    return out;
}

}  // namespace

double report_probability(double s, Banding b, std::uint32_t needed) {
    // Over the bands in turn: the chance of each count of agreeing lanes so
    // far, with no band whole yet (none) and with one (some).
    std::vector<double> none(LANES + 1, 0.0), some(LANES + 1, 0.0);
    none[0] = 1.0;
    const std::vector<double> band = binomial(b.rows, s);
    for (unsigned i = 0; i < b.bands; ++i) {
        std::vector<double> n2(LANES + 1, 0.0), s2(LANES + 1, 0.0);
        for (std::size_t c = 0; c + b.rows <= LANES; ++c) {
            for (unsigned k = 0; k <= b.rows; ++k) {
                (k == b.rows ? s2 : n2)[c + k] += none[c] * band[k];
                s2[c + k] += some[c] * band[k];
            }
        }
        none.swap(n2);
        some.swap(s2);
    }
    // Lanes outside every band count towards verification only.
    const unsigned rest = static_cast<unsigned>(LANES) - b.bands * b.rows;
    const std::vector<double> tail = binomial(rest, s);
    double p = 0;
    for (std::size_t c = 0; c <= LANES; ++c) {
        for (unsigned k = 0; k <= rest && c + k <= LANES; ++k) {
            if (c + k >= needed) p += some[c] * tail[k];
        }
    }
    return std::clamp(p, 0.0, 1.0);
}

double estimate_deviation(double s) { return std::sqrt(s * (1 - s) / static_cast<double>(LANES)); }

std::vector<Banding> banding_choices(double threshold) {
    const Banding chosen = choose_banding(threshold);
    std::vector<Banding> out;
    for (unsigned rows = chosen.rows > 2 ? chosen.rows - 2 : 1; rows <= chosen.rows + 2 && rows <= LANES; ++rows) {
        out.push_back({static_cast<unsigned>(LANES) / rows, rows});
    }
    return out;
}

Costs costs(std::uint64_t documents, Banding b, std::uint64_t id_bytes) {
    const std::uint64_t keys = KEY_BYTES * (b.bands + 1);  // and the one that finds exact copies
    const std::uint64_t spilled = LANE_BYTES + keys + NAME_BYTES + id_bytes;
    Costs c{};
    c.search_floor = documents * CLUSTER_BYTES;
    c.search_memory = documents * spilled + c.search_floor;
    c.search_disk = documents * spilled;
    c.index_disk = documents * INDEX_BYTES;
    c.index_memory = INDEX_MEMORY;
    return c;
}

}  // namespace vorn::dedup
