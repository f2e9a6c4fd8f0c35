// Phase one of matching a batch against the index: what the stored
// segments say about each document of a chunk. The chunk's keys for each
// table are looked up in every segment of the batch's view: the ids already
// stored (adding), the first stored document with identical lanes, and the
// candidates that share a band, each verified on all 128 lanes. Phase two
// (tail.h) then places each document against the batch's own documents, in
// input order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "vorn/dedup/index/index.h"
#include "vorn/dedup/search/banding.h"
#include "dedup/index/view.h"

namespace vorn::dedup {

// How a batch matches its documents, fixed when the index is opened.
struct MatchSettings {
    Banding banding;
    std::uint32_t needed = 0;     // agreeing lanes that make a match
    std::size_t max_matches = 0;  // listed per document
    std::size_t slice_size = 0;   // candidates dealt with at once
};

// A match of a chunk's document: a stored document (a segment of the
// batch's view, and its number there) or one of the batch's in memory. Its
// id is read only if it is among those listed.
inline constexpr std::uint32_t IN_MEMORY = 0xFFFFFFFFu;
struct Hit {
    std::uint64_t sequence = 0;
    std::uint32_t agree = 0;
    std::uint32_t where = IN_MEMORY;  // the view's segment
    std::uint32_t doc = 0;
};

// A document's matches, of which only the `most` best (the most similar,
// then the oldest) are kept, each time twice as many have come: memory
// stays bounded however many documents it matches.
struct Matches {
    std::vector<Hit> best;
    std::uint64_t found = 0;

    void add(const Hit& h, std::size_t most) {
        ++found;
        best.push_back(h);
        if (best.size() >= 2 * most) keep(most);
    }
    void keep(std::size_t most) {
        if (best.size() <= most) return;
        const auto nth = best.begin() + static_cast<std::ptrdiff_t>(most);
        std::nth_element(best.begin(), nth, best.end(), [](const Hit& a, const Hit& b) {
            return a.agree != b.agree ? a.agree > b.agree : a.sequence < b.sequence;
        });
        best.erase(nth, best.end());
    }
};

// What the segments say about one document of a chunk.
struct Probe {
    // Adding: the document of the segments with its id (a stored one, or
    // one of the batch's written out already, by its sequence number).
    std::optional<Hit> id_owner;
    std::optional<Hit> first_copy;  // the first stored document with identical lanes
    Matches matches;

    // Whether it is refused for its id, which then needs nothing more
    // looked up: repeated from the batch, or stored and not replaced.
    bool refused(const IndexDocument& d, std::uint64_t batch_start) const {
        return id_owner && (id_owner->sequence >= batch_start || !d.replace);
    }
    // The stored document it replaces, which it is not compared with.
    bool replaces(const IndexDocument& d, std::uint32_t where, std::uint32_t doc) const {
        return d.replace && id_owner && id_owner->where == where && id_owner->doc == doc;
    }
    // Whether it mentions one of `docs` (of the view), or may have dropped
    // one of them from its best: its probe must be made again once they
    // are removed.
    template <class Contains>
    bool involves(Contains&& docs) const {
        if (first_copy && docs(first_copy->where, first_copy->doc)) return true;
        if (matches.found > matches.best.size()) return true;
        for (const Hit& h : matches.best) {
            if (docs(h.where, h.doc)) return true;
        }
        return false;
    }
};

// Keys to look up, ascending, each with what it is looked up for.
struct Wanted {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> who;

    explicit Wanted(std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs) {
        std::sort(pairs.begin(), pairs.end());
        for (const auto& [key, w] : pairs) {
            keys.push_back(key);
            who.push_back(w);
        }
    }
};

// An entry a lookup found: a stored document, what it was looked up for,
// and the table it is in.
struct Candidate {
    std::uint32_t doc;
    std::uint32_t who;
    std::uint32_t table;
};

// The entries of a segment's tables first, first + 1, ... under the keys
// wanted[0], wanted[1], ... (those whose `who` passes `keep`), handed to
// visit(slice, earlier) in slices of at most `most`: each sorted by
// document, one entry for each (document, who) (from the first table that
// gave it in the slice), removed documents left out. `earlier`: slices came
// before this one, which may have given a pair of it already.
template <class Keep, class Visit>
void candidates(const Live& live, std::size_t first, std::span<const Wanted> wanted, std::size_t most, Keep&& keep,
                Visit&& visit) {
    std::vector<Candidate> slice;
    bool earlier = false;
    auto flush = [&] {
        std::sort(slice.begin(), slice.end(), [](const Candidate& a, const Candidate& b) {
            return std::tie(a.doc, a.who, a.table) < std::tie(b.doc, b.who, b.table);
        });
        slice.erase(
            std::unique(slice.begin(), slice.end(),
                        [](const Candidate& a, const Candidate& b) { return a.doc == b.doc && a.who == b.who; }),
            slice.end());
        std::vector<std::uint32_t> docs;
        for (const Candidate& c : slice) {
            if (docs.empty() || docs.back() != c.doc) docs.push_back(c.doc);
        }
        const std::vector<bool> removed = live.removed(docs);
        std::size_t kept = 0;
        for (std::size_t k = 0, at = 0; k < slice.size(); ++k) {
            while (docs[at] != slice[k].doc) ++at;
            if (!removed[at]) slice[kept++] = slice[k];
        }
        slice.resize(kept);
        visit(std::span<const Candidate>(slice), earlier);
        earlier = true;
        slice.clear();
    };
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        const auto table = static_cast<std::uint32_t>(first + w);
        live.segment->table(table).lookup(wanted[w].keys, [&](std::size_t j, std::uint32_t d) {
            if (!keep(wanted[w].who[j])) return;
            slice.push_back({d, wanted[w].who[j], table});
            if (slice.size() == most) flush();
        });
    }
    if (!slice.empty()) flush();
}

inline bool any(std::uint32_t) { return true; }

// Fills in `probes` (one per document of `docs`, empty before) from the
// segments of `view`. `keys` holds each document's band keys one after
// another, `lanes_keys` each one's lanes_key(); documents without words are
// looked up by their id alone, and (adding) by their id first: the batch's
// documents are numbered from `batch_start`.
void probe(const std::vector<Live>& view, std::span<const IndexDocument> docs, std::span<const std::uint64_t> keys,
           std::span<const std::uint64_t> lanes_keys, bool adding, std::uint64_t batch_start, const MatchSettings& m,
           std::span<Probe> probes);

// The same on up to `threads` threads, each probing a run of the documents:
// against the segments a document depends on no other, so the probes are
// those of one thread. Each thread gathers a share of m.slice_size
// candidates at once, so memory stays as on one.
void probe_on_threads(unsigned threads, const std::vector<Live>& view, std::span<const IndexDocument> docs,
                      std::span<const std::uint64_t> keys, std::span<const std::uint64_t> lanes_keys, bool adding,
                      std::uint64_t batch_start, const MatchSettings& m, std::span<Probe> probes);

}  // namespace vorn::dedup
