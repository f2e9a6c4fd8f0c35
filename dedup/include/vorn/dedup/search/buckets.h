// The banded search in steps, for a search spread over many processes (the
// Dask search of the Python package): each document's band rows sent to the
// bucket of its band key, then each bucket's candidate pairs found on its
// own. Documents are known by 64-bit keys below 2^56 whose order is the
// input order, and within the partition that sends them by their place, the
// key's low 32 bits. Documents with equal lanes (the same salted hash of all
// of them, which each document sends once, apart from its band rows) are
// copies of the first of them: the caller pairs them with it and leaves
// them out of the buckets, for the same pairs as the search in one process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vorn/dedup/formats/record.h"
#include "vorn/dedup/search/banding.h"

namespace vorn::dedup {

// The band rows of the documents `keys` (one per signature), grouped by the
// bucket each goes to (its group modulo `buckets`): signatures.size() *
// b.bands of them, bucket after bucket, each as its group (a salted hash of
// the band and the band's key: for one band a bijection of the key, so only
// the keys of two different bands can share a group, by a chance of 2^-64 a
// pair, which only adds a pair to compare) in `groups` and the document's
// place in `places`; `starts` (buckets + 1 entries) says where each bucket's
// rows begin. `same` gets each document's salted hash of all its lanes.
void band_rows(std::span<const Signature> signatures, std::span<const std::uint64_t> keys, Banding b, unsigned buckets,
               std::uint64_t salt, std::span<std::uint64_t> groups, std::span<std::uint32_t> places,
               std::span<std::int64_t> starts, std::span<std::uint64_t> same);

// A band row in its bucket: its group and the document's key.
struct GroupRow {
    std::uint64_t group, key;
};

// Pairs of document keys (a, b), a < b.
using KeyPairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The candidate pairs of the buckets whose rows are given (all of each
// bucket's rows): every two documents of a group, sorted, each once.
void bucket_pairs(std::span<const GroupRow> rows, KeyPairs& candidates);

}  // namespace vorn::dedup
