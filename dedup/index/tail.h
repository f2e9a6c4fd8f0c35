// A batch's latest documents in memory, searchable as the segments are
// (by id, by identical lanes and by band) until there are enough of them to
// become a segment of their own (writer.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/dedup/formats/record.h"
#include "vorn/dedup/index/index.h"
#include "dedup/index/probe.h"
#include "dedup/index/segment.h"
#include "dedup/index/view.h"

namespace vorn::dedup {

struct TailDoc {
    std::string id;
    Signature lanes{};
    std::uint64_t sequence = 0;
    std::uint32_t flags = 0;
    std::uint32_t added = 0;  // when its batch began (seconds since 1970; 0: not known)
    bool gone = false;        // a stored document moved here, then replaced: left out of everything
};

// Documents by 64-bit key, for the batch in memory: open addressing, each
// slot the latest document with its key, earlier ones chained by number.
class KeyChains {
public:
    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

    void add(std::uint64_t key, std::uint32_t doc) {
        if (2 * (used_ + 1) > keys_.size()) grow();
        if (next_.size() <= doc) next_.resize(std::max<std::size_t>(doc + 1, 2 * next_.size()), NONE);
        const std::size_t s = slot(key);
        if (heads_[s] == NONE) {
            keys_[s] = key;
            ++used_;
        }
        next_[doc] = heads_[s];
        heads_[s] = doc;
    }

    // Calls f(doc) for each document with the key, latest first.
    template <class F>
    void each(std::uint64_t key, F&& f) const {
        if (keys_.empty()) return;
        for (std::uint32_t d = heads_[slot(key)]; d != NONE; d = next_[d]) f(d);
    }

    void clear() {
        std::fill(heads_.begin(), heads_.end(), NONE);
        used_ = 0;
    }

private:
    std::size_t slot(std::uint64_t key) const {
        const std::size_t mask = keys_.size() - 1;
        std::size_t s = static_cast<std::size_t>(key) & mask;  // keys are hashes already
        while (heads_[s] != NONE && keys_[s] != key) s = (s + 1) & mask;
        return s;
    }

    void grow() {
        std::vector<std::uint64_t> keys(std::max<std::size_t>(64, 2 * keys_.size()));
        std::vector<std::uint32_t> heads(keys.size(), NONE);
        keys.swap(keys_);
        heads.swap(heads_);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (heads[i] == NONE) continue;
            const std::size_t s = slot(keys[i]);
            keys_[s] = keys[i];
            heads_[s] = heads[i];
        }
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> heads_;
    std::vector<std::uint32_t> next_;
    std::size_t used_ = 0;
};

// The batch's latest documents, searchable in memory until they become a segment.
struct Tail {
    std::vector<TailDoc> docs;
    std::vector<KeyChains> bands;
    KeyChains lanes;  // lanes_key -> document
    KeyChains ids;    // adding: id_key -> document

    void clear() {
        docs.clear();
        for (auto& b : bands) b.clear();
        lanes.clear();
        ids.clear();
    }

    // The document (not gone) with this id, adding.
    std::optional<std::uint32_t> find_id(std::string_view id) const {
        std::optional<std::uint32_t> found;
        ids.each(id_key(id), [&](std::uint32_t t) {
            if (!found && !docs[t].gone && docs[t].id == id) found = t;
        });
        return found;
    }

    // Takes `doc` in, searchable as its flags say (`keys`: its band keys,
    // `lk` its lanes_key); its number here.
    std::uint32_t take(TailDoc doc, const std::uint64_t* keys, std::uint64_t lk, bool adding) {
        const auto n = static_cast<std::uint32_t>(docs.size());
        docs.push_back(std::move(doc));
        const TailDoc& kept = docs.back();
        if (adding) ids.add(id_key(kept.id), n);
        if ((kept.flags & SEARCHABLE) != 0) lanes.add(lk, n);
        if ((kept.flags & IN_BANDS) != 0) {
            for (std::size_t b = 0; b < bands.size(); ++b) bands[b].add(keys[b], n);
        }
        return n;
    }

    // Document `n` becomes the first of its identical signatures.
    void into_bands(std::uint32_t n, const std::uint64_t* keys) {
        docs[n].flags |= IN_BANDS;
        for (std::size_t b = 0; b < bands.size(); ++b) bands[b].add(keys[b], n);
    }

    // Phase two of matching, in input order: `d` (its band keys `keys`, its
    // lanes_key `lk`, and what the segments said of it in `probe`) against
    // the batch's documents in memory, then into them under the sequence
    // number `next_sequence`, which it then advances, with the time `added`.
    // (Its id was checked before.) The stored matches' ids are read from
    // `view`; a match is stored when its sequence comes before `batch_start`.
    IndexOutcome place(const IndexDocument& d, const std::uint64_t* keys, std::uint64_t lk, Probe& probe, bool adding,
                       std::uint64_t& next_sequence, std::uint32_t added, std::uint64_t batch_start,
                       const std::vector<Live>& view, const MatchSettings& m);
};

}  // namespace vorn::dedup
