// Planning a search before running it: for a threshold, the banding choices
// over the 128 lanes and how each treats pairs of every similarity, and
// what a search and an index of N documents cost in memory and on disk.
#pragma once

#include <cstdint>
#include <vector>

#include "vorn/dedup/search/banding.h"

namespace vorn::dedup {

// The chance that a pair whose lanes each agree with probability `s` is
// reported: it shares a whole band (it becomes a candidate) and at least
// `needed` of its 128 lanes agree (it passes verification). Lanes are taken
// as independent, as MinHash lanes of distinct hash functions are.
double report_probability(double s, Banding b, std::uint32_t needed);

// The standard deviation of the 128-lane estimate at similarity `s`.
double estimate_deviation(double s);

// The bandings worth weighing at a threshold: the chosen one and those
// with a row more or fewer per band, as many bands as fit in 128 lanes.
std::vector<Banding> banding_choices(double threshold);

// What a run over `documents` documents holds, per part, in bytes.
struct Costs {
    std::uint64_t search_memory;  // the whole search in memory (ids of `id_bytes`)
    std::uint64_t search_floor;   // what stays in memory whatever the budget
    std::uint64_t search_disk;    // temporary files when nothing else fits in memory
    std::uint64_t index_disk;     // a persistent index of them (short ids)
    std::uint64_t index_memory;   // an add or query against it, whatever its size
};
Costs costs(std::uint64_t documents, Banding b, std::uint64_t id_bytes);

}  // namespace vorn::dedup
