// The banded search in steps, for a search spread over many processes (the
// Dask search of the Python package): each document's band rows sent to the
// bucket of its band key, then each bucket's candidate pairs and copies
// found on its own. Documents are known by 64-bit keys below 2^56 whose
// order is the input order. The same pairs as the search in one process:
// documents with equal lanes (the same salted hash of all of them) are
// copies of the first of them, paired with it once and left out of every
// band's pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vorn/dedup/formats/record.h"
#include "vorn/dedup/search/banding.h"

namespace vorn::dedup {

// A document's row in one band's bucket: (band, key, document) as one
// 128-bit number, as the search sorts them, and a salted hash of all its
// lanes, equal for copies.
struct BandRow {
    std::uint64_t hi, lo, same;
    unsigned band() const { return static_cast<unsigned>(hi >> 56); }
    std::uint64_t doc() const { return lo & ((std::uint64_t{1} << 56) - 1); }
    bool same_bucket(const BandRow& o) const { return hi == o.hi && lo >> 56 == o.lo >> 56; }
};
static_assert(sizeof(BandRow) == 3 * sizeof(std::uint64_t));

// The band rows of the documents `keys` (one per signature), grouped by the
// bucket each goes to (a hash of the band's key modulo `buckets`): `rows`
// holds signatures.size() * b.bands of them, bucket after bucket, and
// `starts` (buckets + 1 entries) where each bucket's rows begin.
void band_rows(std::span<const Signature> signatures, std::span<const std::uint64_t> keys, Banding b, unsigned buckets,
               std::uint64_t salt, std::span<BandRow> rows, std::span<std::int64_t> starts);

// Pairs of document keys (a, b), a < b.
using KeyPairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The pairs of the buckets whose rows are given (all of each bucket's rows,
// which are sorted in place): the candidates (to compare on all lanes) and
// the copies, each sorted and each once.
void bucket_pairs(std::span<BandRow> rows, KeyPairs& candidates, KeyPairs& copies);

}  // namespace vorn::dedup
