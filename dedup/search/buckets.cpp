// Band rows sent to their buckets, and the pairs of whole buckets.
#include "vorn/dedup/search/buckets.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <stdexcept>

#include "vorn/dedup/io/hash.h"

namespace vorn::dedup {

void band_rows(std::span<const Signature> signatures, std::span<const std::uint64_t> keys, Banding b, unsigned buckets,
               std::uint64_t salt, std::span<std::uint64_t> groups, std::span<std::uint32_t> places,
               std::span<std::int64_t> starts, std::span<std::uint64_t> same) {
    const std::size_t n = signatures.size();
    if (keys.size() != n || groups.size() != n * b.bands || places.size() != groups.size() ||
        starts.size() != std::size_t{buckets} + 1 || same.size() != n || buckets == 0) {
        throw std::invalid_argument(
            "band_rows: one key and hash per signature, one row per band of each, a start per bucket");
    }
    // Each band's own salt, so that a band's groups are a bijection of its keys.
    std::uint64_t band_salt[LANES];
    for (unsigned k = 0; k < b.bands; ++k) band_salt[k] = mix64(salt + k + 1);
    // The groups twice (they cost little beside memory): once to count each
    // bucket's rows, once to write them in place, so that the rows are
    // written once, where they stay.
    std::uint64_t band_key[LANES];
    auto bucket_of = [&](std::uint64_t group) { return static_cast<std::size_t>(group % buckets); };
    std::vector<std::int64_t> fill(buckets + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        band_keys(signatures[i], b, band_key);
        for (unsigned k = 0; k < b.bands; ++k) ++fill[bucket_of(mix64(band_key[k] ^ band_salt[k])) + 1];
    }
    for (unsigned j = 0; j < buckets; ++j) fill[j + 1] += fill[j];
    std::copy(fill.begin(), fill.end(), starts.begin());
    for (std::size_t i = 0; i < n; ++i) {
        const Signature& s = signatures[i];
        band_keys(s, b, band_key);
        // As the search's own hash of all the lanes: the band keys, then the lanes no band covers.
        std::uint64_t h = salt;
        for (unsigned k = 0; k < b.bands; ++k) h = mix64(h ^ band_key[k]);
        for (std::size_t l = std::size_t{b.bands} * b.rows; l < LANES; ++l) h = mix64(h ^ s[l]);
        same[i] = h;
        const auto place = static_cast<std::uint32_t>(keys[i]);
        for (unsigned k = 0; k < b.bands; ++k) {
            const std::uint64_t group = mix64(band_key[k] ^ band_salt[k]);
            const auto at = static_cast<std::size_t>(fill[bucket_of(group)]++);
            groups[at] = group;
            places[at] = place;
        }
    }
}

namespace {

// Sorted by group, then key. Groups are salted hashes, spread evenly: one
// pass deals the rows into bins by their top bits, a few rows each, and
// each bin is sorted on its own, several times faster than sorting all.
std::vector<GroupRow> sorted_rows(std::span<const GroupRow> r) {
    const unsigned bits = std::clamp(static_cast<unsigned>(std::bit_width(r.size() / 8)), 1U, 20U);
    const unsigned shift = 64 - bits;
    std::vector<std::size_t> start((std::size_t{1} << bits) + 1, 0);
    for (const GroupRow& row : r) ++start[(row.group >> shift) + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    std::vector<GroupRow> out(r.size());
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (const GroupRow& row : r) out[fill[row.group >> shift]++] = row;
    for (std::size_t b = 0; b + 1 < start.size(); ++b) {
        std::sort(out.begin() + static_cast<std::ptrdiff_t>(start[b]),
                  out.begin() + static_cast<std::ptrdiff_t>(start[b + 1]), [](const GroupRow& x, const GroupRow& y) {
                      return x.group != y.group ? x.group < y.group : x.key < y.key;
                  });
    }
    return out;
}

}  // namespace

void bucket_pairs(std::span<const GroupRow> rows, KeyPairs& candidates) {
    const std::vector<GroupRow> r = sorted_rows(rows);
    for (std::size_t i = 0, end; i < r.size(); i = end) {
        for (end = i + 1; end < r.size() && r[end].group == r[i].group;) ++end;
        for (std::size_t x = i; x < end; ++x) {
            for (std::size_t y = x + 1; y < end; ++y) {
                // One document twice in a group: two of its bands' groups alike.
                if (r[y].key != r[x].key) candidates.emplace_back(r[x].key, r[y].key);
            }
        }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
}

}  // namespace vorn::dedup
