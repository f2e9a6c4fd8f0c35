// The segments looked up for a chunk of documents.
#include "dedup/index/probe.h"

#include <exception>

#include "vorn/dedup/io/threads.h"
#include "vorn/dedup/search/search.h"

namespace vorn::dedup {

namespace {

// Fewer documents a thread are probed on fewer threads: a thread's start
// (tens of microseconds) would cost more than it gives.
constexpr std::size_t DOCS_PER_THREAD = 4;

}  // namespace

void probe(const std::vector<Live>& view, std::span<const IndexDocument> docs, std::span<const std::uint64_t> keys,
           std::span<const std::uint64_t> lanes_keys, bool adding, std::uint64_t batch_start, const MatchSettings& m,
           std::span<Probe> probes) {
    // The chunk's keys for each table, sorted once for every segment.
    const unsigned bands = m.banding.bands;
    std::vector<Wanted> wanted;
    for (std::size_t t = 0; t < FIRST_BAND_TABLE + bands; ++t) {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
        for (std::uint32_t i = 0; i < docs.size(); ++i) {
            if (t == ID_TABLE) {
                if (adding) pairs.emplace_back(id_key(docs[i].id), i);
            } else if (docs[i].has_words) {
                pairs.emplace_back(
                    t == LANES_TABLE ? lanes_keys[i] : keys[std::size_t{i} * bands + t - FIRST_BAND_TABLE], i);
            }
        }
        wanted.emplace_back(std::move(pairs));
    }
    const std::span<const Wanted> all(wanted);
    // Ids first, in every segment: a document refused for its id needs
    // nothing more, and one that replaces a stored document must know which
    // it is before it meets it.
    if (adding) {
        for (std::uint32_t v = 0; v < view.size(); ++v) {
            const Segment& seg = *view[v].segment;
            candidates(view[v], ID_TABLE, all.subspan(ID_TABLE, 1), m.slice_size, any,
                       [&](std::span<const Candidate> slice, bool) {
                           for (const Candidate& c : slice) {
                               const StoredDoc doc = seg.doc(c.doc);
                               if (doc.id_bytes == docs[c.who].id.size() && seg.id(doc) == docs[c.who].id)
                                   probes[c.who].id_owner = Hit{doc.sequence, 0, v, c.doc};
                           }
                       });
        }
    }
    // A document refused, or a copy of a stored one, needs nothing more.
    auto pending = [&](std::uint32_t i) { return !probes[i].refused(docs[i], batch_start) && !probes[i].first_copy; };
    std::vector<std::uint64_t> stored_keys(bands);
    for (std::uint32_t v = 0; v < view.size(); ++v) {
        const Segment& seg = *view[v].segment;
        // Identical lanes: the first of them is in the band tables.
        candidates(view[v], LANES_TABLE, all.subspan(LANES_TABLE, 1), m.slice_size, pending,
                   [&](std::span<const Candidate> slice, bool) {
                       for (const Candidate& c : slice) {
                           if (!pending(c.who) || probes[c.who].replaces(docs[c.who], v, c.doc)) continue;
                           const StoredDoc doc = seg.doc(c.doc);
                           if ((doc.flags & IN_BANDS) != 0 && doc.lanes == *docs[c.who].lanes)
                               probes[c.who].first_copy = Hit{doc.sequence, LANES, v, c.doc};
                       }
                   });
        // Candidates from the bands, each verified on all lanes once. A
        // pair of a later slice that an earlier band also gives came in
        // an earlier slice: it is passed over.
        candidates(view[v], FIRST_BAND_TABLE, all.subspan(FIRST_BAND_TABLE), m.slice_size, pending,
                   [&](std::span<const Candidate> slice, bool earlier) {
                       StoredDoc doc;
                       bool keyed = false;  // stored_keys are doc's
                       for (std::size_t k = 0; k < slice.size(); ++k) {
                           const Candidate& c = slice[k];
                           if (k == 0 || slice[k - 1].doc != c.doc) {
                               doc = seg.doc(c.doc);
                               keyed = false;
                           }
                           if (probes[c.who].replaces(docs[c.who], v, c.doc)) continue;
                           if (earlier && c.table > FIRST_BAND_TABLE) {
                               if (!keyed) band_keys(doc.lanes, m.banding, stored_keys.data());
                               keyed = true;
                               const std::uint64_t* mine = &keys[std::size_t{c.who} * bands];
                               bool given = false;
                               for (std::size_t b = 0; b + FIRST_BAND_TABLE < c.table; ++b)
                                   given = given || stored_keys[b] == mine[b];
                               if (given) continue;
                           }
                           const std::uint32_t agree = agreeing_lanes(doc.lanes.data(), docs[c.who].lanes->data());
                           if (agree >= m.needed)
                               probes[c.who].matches.add({doc.sequence, agree, v, c.doc}, m.max_matches);
                       }
                   });
    }
}

void probe_on_threads(unsigned threads, const std::vector<Live>& view, std::span<const IndexDocument> docs,
                      std::span<const std::uint64_t> keys, std::span<const std::uint64_t> lanes_keys, bool adding,
                      std::uint64_t batch_start, const MatchSettings& m, std::span<Probe> probes) {
    const std::size_t parts = std::min<std::size_t>(threads, docs.size() / DOCS_PER_THREAD);
    if (parts <= 1 || view.empty()) {
        probe(view, docs, keys, lanes_keys, adding, batch_start, m, probes);
        return;
    }
    MatchSettings each = m;
    each.slice_size = std::max<std::size_t>(1, m.slice_size / parts);
    const std::size_t bands = m.banding.bands;
    std::vector<std::exception_ptr> failed(parts);
    auto run = [&](std::size_t part) {
        const std::size_t from = docs.size() * part / parts, n = docs.size() * (part + 1) / parts - from;
        try {
            probe(view, docs.subspan(from, n), keys.subspan(from * bands, n * bands), lanes_keys.subspan(from, n),
                  adding, batch_start, each, probes.subspan(from, n));
        } catch (...) {
            failed[part] = std::current_exception();
        }
    };
    {
        ThreadGroup group;
        for (std::size_t part = 1; part < parts; ++part) group.start([&run, part] { run(part); });
        run(0);  // the calling thread takes the first run
        group.join();
    }
    for (const std::exception_ptr& e : failed) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace vorn::dedup
