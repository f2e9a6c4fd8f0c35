// A document placed against the batch in memory.
#include "dedup/index/tail.h"

#include "vorn/dedup/search/search.h"

namespace vorn::dedup {

IndexOutcome Tail::place(const IndexDocument& d, const std::uint64_t* keys, std::uint64_t lk, Probe& probe, bool adding,
                         std::uint64_t& next_sequence, std::uint32_t added, std::uint64_t batch_start,
                         const std::vector<Live>& view, const MatchSettings& m) {
    IndexOutcome o;
    TailDoc doc{std::string(d.id), *d.lanes, next_sequence++, 0, added};
    Matches& matches = probe.matches;
    if (!d.has_words) {
        o.status = IndexOutcome::Status::without_words;
    } else {
        doc.flags = SEARCHABLE;
        std::optional<Hit> first_copy = probe.first_copy;
        if (!first_copy) {
            lanes.each(lk, [&](std::uint32_t n) {
                const TailDoc& t = docs[n];
                if (!t.gone && (t.flags & IN_BANDS) != 0 && t.lanes == doc.lanes)
                    first_copy = Hit{t.sequence, LANES, IN_MEMORY, n};
            });
        }
        if (first_copy) {
            matches = Matches();
            matches.add(*first_copy, m.max_matches);
        } else {
            doc.flags |= IN_BANDS;
            std::vector<std::uint32_t> seen;
            for (unsigned b = 0; b < m.banding.bands; ++b) {
                bands[b].each(keys[b], [&](std::uint32_t n) { seen.push_back(n); });
            }
            std::sort(seen.begin(), seen.end());
            seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
            for (std::uint32_t t : seen) {
                const TailDoc& other = docs[t];
                if (other.gone) continue;
                const std::uint32_t agree = agreeing_lanes(other.lanes.data(), doc.lanes.data());
                if (agree >= m.needed) matches.add({other.sequence, agree, IN_MEMORY, t}, m.max_matches);
            }
        }
    }
    // The best listed, oldest first: the stored ones, then the batch's.
    matches.keep(m.max_matches);
    std::sort(matches.best.begin(), matches.best.end(),
              [](const Hit& a, const Hit& b) { return a.sequence < b.sequence; });
    for (const Hit& h : matches.best) {
        std::string id =
            h.where == IN_MEMORY ? docs[h.doc].id : view[h.where].segment->id(view[h.where].segment->doc(h.doc));
        o.matches.push_back({std::move(id), h.agree, h.sequence < batch_start});
    }
    o.unlisted = matches.found - matches.best.size();
    take(std::move(doc), keys, lk, adding);
    return o;
}

}  // namespace vorn::dedup
