// Band rows sent to their buckets, and the pairs of whole buckets.
#include "vorn/dedup/search/buckets.h"

#include <algorithm>
#include <stdexcept>

#include "vorn/dedup/io/hash.h"

namespace vorn::dedup {

void band_rows(std::span<const Signature> signatures, std::span<const std::uint64_t> keys, Banding b, unsigned buckets,
               std::uint64_t salt, std::span<BandRow> rows, std::span<std::int64_t> starts) {
    const std::size_t n = signatures.size();
    if (keys.size() != n || rows.size() != n * b.bands || starts.size() != std::size_t{buckets} + 1 || buckets == 0) {
        throw std::invalid_argument("band_rows: one key per signature, one row per band of each, a start per bucket");
    }
    // The band keys twice (they cost little beside memory): once to count
    // each bucket's rows, once to write them in place, so that the rows are
    // written once, where they stay.
    std::uint64_t band_key[LANES];
    auto bucket_of = [&](std::uint64_t key) { return static_cast<std::size_t>(mix64(key) % buckets); };
    std::vector<std::int64_t> fill(buckets + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        band_keys(signatures[i], b, band_key);
        for (unsigned k = 0; k < b.bands; ++k) ++fill[bucket_of(band_key[k]) + 1];
    }
    for (unsigned j = 0; j < buckets; ++j) fill[j + 1] += fill[j];
    std::copy(fill.begin(), fill.end(), starts.begin());
    for (std::size_t i = 0; i < n; ++i) {
        const Signature& s = signatures[i];
        band_keys(s, b, band_key);
        // As the search's own hash of all the lanes: the band keys, then the lanes no band covers.
        std::uint64_t same = salt;
        for (unsigned k = 0; k < b.bands; ++k) same = mix64(same ^ band_key[k]);
        for (std::size_t l = std::size_t{b.bands} * b.rows; l < LANES; ++l) same = mix64(same ^ s[l]);
        const std::uint64_t d = keys[i];
        for (unsigned k = 0; k < b.bands; ++k) {
            rows[static_cast<std::size_t>(fill[bucket_of(band_key[k])]++)] = {std::uint64_t{k} << 56 | band_key[k] >> 8,
                                                                              band_key[k] << 56 | d, same};
        }
    }
}

void bucket_pairs(std::span<BandRow> r, KeyPairs& candidates, KeyPairs& copies) {
    std::sort(r.begin(), r.end(), [](const BandRow& x, const BandRow& y) {
        if (x.hi != y.hi) return x.hi < y.hi;
        if (x.lo >> 56 != y.lo >> 56) return x.lo >> 56 < y.lo >> 56;
        return x.same != y.same ? x.same < y.same : x.doc() < y.doc();
    });
    std::vector<std::uint64_t> firsts;
    for (std::size_t i = 0, end; i < r.size(); i = end) {
        for (end = i + 1; end < r.size() && r[end].same_bucket(r[i]);) ++end;
        if (end - i < 2) continue;
        firsts.clear();
        for (std::size_t k = i; k < end; ++k) {
            if (k > i && r[k].same == r[k - 1].same) {
                if (r[k].band() == 0) copies.emplace_back(firsts.back(), r[k].doc());
                continue;
            }
            firsts.push_back(r[k].doc());
        }
        for (std::size_t x = 0; x < firsts.size(); ++x) {
            for (std::size_t y = x + 1; y < firsts.size(); ++y)
                candidates.emplace_back(std::min(firsts[x], firsts[y]), std::max(firsts[x], firsts[y]));
        }
    }
    for (auto* v : {&candidates, &copies}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
}

}  // namespace vorn::dedup
