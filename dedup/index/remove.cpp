// Documents removed by id: a new deletes file for each segment that held
// one, a first copy's place in the bands handed to the earliest copy left,
// and the commit.
#include "dedup/index/state.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace vorn::dedup {

void Index::State::remove(std::span<const std::string> given) {
    if (batch != Batch::none) {
        throw IndexError(Error::Kind::usage, "", "a batch is pending: commit or discard it before removing");
    }
    begin(Batch::adding);
    std::vector<std::string> ids(given.begin(), given.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    // Where each id lives.
    struct Place {
        std::size_t view;
        std::uint32_t doc;
    };
    std::vector<std::optional<Place>> places(ids.size());
    std::vector<std::vector<std::uint32_t>> gone(view.size());
    std::vector<StoredDoc> firsts;  // removed documents that were the first of their identical lanes
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
    for (std::uint32_t i = 0; i < ids.size(); ++i) pairs.emplace_back(id_key(ids[i]), i);
    const Wanted wanted(std::move(pairs));
    for (std::size_t v = 0; v < view.size(); ++v) {
        const Segment& seg = *view[v].segment;
        candidates(view[v], ID_TABLE, {&wanted, 1}, match_settings.slice_size, any,
                   [&](std::span<const Candidate> slice, bool) {
                       for (const Candidate& c : slice) {
                           const StoredDoc doc = seg.doc(c.doc);
                           if (doc.id_bytes != ids[c.who].size() || seg.id(doc) != ids[c.who]) continue;
                           places[c.who] = Place{v, c.doc};
                           gone[v].push_back(c.doc);
                           if ((doc.flags & IN_BANDS) != 0) firsts.push_back(doc);
                       }
                   });
    }
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!places[i]) unknown.push_back(ids[i]);
    }
    if (!unknown.empty()) throw UnknownIds(std::move(unknown));
    for (auto& g : gone) std::sort(g.begin(), g.end());

    // A removed first copy hands its place in the bands to the earliest
    // copy left: that copy moves to a new segment, in the bands.
    std::vector<TailDoc> promoted;
    for (const StoredDoc& first : firsts) {
        std::optional<std::pair<std::size_t, std::uint32_t>> best;
        StoredDoc best_doc;
        const Wanted copies({{lanes_key(first.lanes), 0}});
        for (std::size_t v = 0; v < view.size(); ++v) {
            const Segment& seg = *view[v].segment;
            candidates(view[v], LANES_TABLE, {&copies, 1}, match_settings.slice_size, any,
                       [&](std::span<const Candidate> slice, bool) {
                           for (const Candidate& c : slice) {
                               if (std::binary_search(gone[v].begin(), gone[v].end(), c.doc)) continue;
                               const StoredDoc doc = seg.doc(c.doc);
                               if (doc.lanes == first.lanes && (!best || doc.sequence < best_doc.sequence)) {
                                   best = {v, c.doc};
                                   best_doc = doc;
                               }
                           }
                       });
        }
        if (!best) continue;
        promoted.push_back(
            {view[best->first].segment->id(best_doc), best_doc.lanes, best_doc.sequence, SEARCHABLE | IN_BANDS});
        auto& g = gone[best->first];
        g.insert(std::upper_bound(g.begin(), g.end(), best->second), best->second);
    }

    // New deletes files; a segment left empty goes.
    std::vector<std::size_t> emptied;
    for (std::size_t v = 0; v < view.size(); ++v) {
        if (gone[v].empty()) continue;
        Live& l = view[v];
        std::vector<std::uint32_t> all = l.deletes ? l.deletes->all() : std::vector<std::uint32_t>{};
        all.insert(all.end(), gone[v].begin(), gone[v].end());
        std::sort(all.begin(), all.end());
        if (all.size() == l.entry.documents) {
            emptied.push_back(v);
            continue;
        }
        files->write_deletes(l, all);
    }
    for (auto v = emptied.rbegin(); v != emptied.rend(); ++v) {
        files->retire(view[*v]);
        view.erase(view.begin() + static_cast<std::ptrdiff_t>(*v));
    }
    if (!promoted.empty()) view.push_back(files->write_segment(promoted));
    files->compact(view);
    commit();
}

}  // namespace vorn::dedup
