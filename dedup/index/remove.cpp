// Documents removed within a batch: by id (remove(), committed at once) or
// replaced by a new document with the same id (add). A removed document is
// dropped from its segment's view until the commit writes a deletes file
// for each segment that lost some; a first copy's place in the bands goes
// to the earliest copy left.
#include "dedup/index/state.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace vorn::dedup {

std::vector<std::string> Index::State::remove(std::span<const std::string> given, bool missing_ok) {
    if (batch != Batch::none) {
        throw IndexError(Error::Kind::usage, "", "a batch is pending: commit or discard it before removing");
    }
    begin(Batch::adding);
    std::vector<std::string> ids(given.begin(), given.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    // Where each id lives.
    struct Place {
        std::uint32_t view;
        std::uint32_t doc;
    };
    std::vector<std::optional<Place>> places(ids.size());
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
    for (std::uint32_t i = 0; i < ids.size(); ++i) pairs.emplace_back(id_key(ids[i]), i);
    const Wanted wanted(std::move(pairs));
    for (std::uint32_t v = 0; v < view.size(); ++v) {
        const Segment& seg = *view[v].segment;
        candidates(view[v], ID_TABLE, {&wanted, 1}, match_settings.slice_size, any,
                   [&](std::span<const Candidate> slice, bool) {
                       for (const Candidate& c : slice) {
                           const StoredDoc doc = seg.doc(c.doc);
                           if (doc.id_bytes == ids[c.who].size() && seg.id(doc) == ids[c.who])
                               places[c.who] = Place{v, c.doc};
                       }
                   });
    }
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!places[i]) unknown.push_back(ids[i]);
    }
    if (!unknown.empty() && !missing_ok) throw UnknownIds(std::move(unknown));
    // All dropped first, so that a copy that takes a first one's place is
    // never one removed too.
    std::vector<Signature> firsts;
    for (const std::optional<Place>& p : places) {
        if (!p) continue;
        const StoredDoc doc = view[p->view].segment->doc(p->doc);
        if ((doc.flags & IN_BANDS) != 0) firsts.push_back(doc.lanes);
        drop(p->view, p->doc, false);
    }
    for (const Signature& lanes : firsts) promote_copy(lanes);
    commit();
    return unknown;
}

bool Index::State::admit(const IndexDocument& d, const Probe& probe, IndexOutcome& o) {
    // A stored document moved to memory, or one of the batch's, has its
    // id there; the segments' owner is found by the probe.
    std::optional<std::uint64_t> owner;
    const std::optional<std::uint32_t> in_memory = tail.find_id(d.id);
    if (in_memory) {
        owner = tail.docs[*in_memory].sequence;
    } else if (probe.id_owner) {
        owner = probe.id_owner->sequence;
    }
    if (!owner) return true;
    if (*owner >= batch_start || !d.replace) {
        o.status = *owner >= batch_start ? IndexOutcome::Status::id_repeated : IndexOutcome::Status::id_stored;
        return false;
    }
    if (in_memory) {
        drop_in_memory(*in_memory);
    } else {
        drop(probe.id_owner->where, probe.id_owner->doc, true);
    }
    o.replaced = true;
    return true;
}

void Index::State::drop(std::uint32_t v, std::uint32_t doc, bool promote) {
    Live& l = view[v];
    l.dropped.insert(std::upper_bound(l.dropped.begin(), l.dropped.end(), doc), doc);
    chunk_dropped.insert(std::uint64_t{v} << 32 | doc);
    if (!promote) return;
    const StoredDoc d = l.segment->doc(doc);
    if ((d.flags & IN_BANDS) != 0) promote_copy(d.lanes);
}

void Index::State::drop_in_memory(std::uint32_t n) {
    tail.docs[n].gone = true;
    if ((tail.docs[n].flags & IN_BANDS) != 0) promote_copy(tail.docs[n].lanes);
}

void Index::State::promote_copy(const Signature& lanes) {
    const std::uint64_t lk = lanes_key(lanes);
    struct Copy {
        std::uint64_t sequence;
        std::uint32_t where;  // a segment of the view, or IN_MEMORY
        std::uint32_t doc;
    };
    std::optional<Copy> best;
    const Wanted copies({{lk, 0}});
    for (std::uint32_t v = 0; v < view.size(); ++v) {
        const Segment& seg = *view[v].segment;
        candidates(view[v], LANES_TABLE, {&copies, 1}, match_settings.slice_size, any,
                   [&](std::span<const Candidate> slice, bool) {
                       for (const Candidate& c : slice) {
                           const StoredDoc doc = seg.doc(c.doc);
                           if (doc.lanes == lanes && (!best || doc.sequence < best->sequence))
                               best = Copy{doc.sequence, v, c.doc};
                       }
                   });
    }
    tail.lanes.each(lk, [&](std::uint32_t n) {
        const TailDoc& t = tail.docs[n];
        if (!t.gone && t.lanes == lanes && (!best || t.sequence < best->sequence))
            best = Copy{t.sequence, IN_MEMORY, n};
    });
    if (!best) return;
    std::vector<std::uint64_t> keys(banding().bands);
    band_keys(lanes, banding(), keys.data());
    if (best->where == IN_MEMORY) {
        tail.into_bands(best->doc, keys.data());
        return;
    }
    // Moved to memory, in the bands: written with the batch's documents.
    const Segment& seg = *view[best->where].segment;
    const StoredDoc doc = seg.doc(best->doc);
    drop(best->where, best->doc, false);
    tail.take({seg.id(doc), lanes, doc.sequence, SEARCHABLE | IN_BANDS, seg.added_times().at(best->doc)}, keys.data(),
              lk, true);
}

void Index::State::write_drops() {
    std::vector<std::size_t> emptied;
    for (std::size_t v = 0; v < view.size(); ++v) {
        Live& l = view[v];
        if (l.dropped.empty()) continue;
        std::vector<std::uint32_t> all = l.all_removed();
        l.dropped.clear();
        if (all.size() == l.entry.documents) {
            emptied.push_back(v);
        } else {
            files->write_deletes(l, all);
        }
    }
    for (auto v = emptied.rbegin(); v != emptied.rend(); ++v) {
        files->retire(view[*v]);
        view.erase(view.begin() + static_cast<std::ptrdiff_t>(*v));
    }
}

}  // namespace vorn::dedup
