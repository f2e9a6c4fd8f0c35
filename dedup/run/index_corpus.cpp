// The corpus read on the pool and handed to the index a group at a time.
#include "vorn/dedup/run/index_corpus.h"

#include <string>
#include <utility>
#include <vector>

#include "vorn/dedup/corpus/pool.h"
#include "vorn/dedup/io/json.h"

namespace vorn::dedup {

namespace {

// Documents handed to the index at once: as many as it matches against its
// segments together, so that each group costs one pass over them.
constexpr std::size_t GROUP_DOCS = 8192;

}  // namespace

IndexRunSummary index_corpus(Index& index, bool add, const Corpus& corpus, unsigned threads, Observer& observer,
                             const std::function<void(const Record&, const IndexOutcome&)>& report) {
    return index_corpus(index, add, false, corpus, threads, observer, report);
}

IndexRunSummary index_corpus(Index& index, bool add, bool replace, const Corpus& corpus, unsigned threads,
                             Observer& observer,
                             const std::function<void(const Record&, const IndexOutcome&)>& report) {
    if (corpus.segment && index.settings().segment == 0) {
        throw IndexError(Error::Kind::usage, "",
                         "the index holds fingerprints of texts as they are (it was created without --segment): "
                         "its documents cannot be segmented");
    }
    Corpus texts = corpus;
    texts.segment = index.settings().segment != 0;
    IndexRunSummary summary;
    std::vector<Record> group;
    group.reserve(GROUP_DOCS);
    auto run = [&] {
        std::vector<IndexDocument> docs;
        docs.reserve(group.size());
        for (const Record& r : group) docs.push_back({r.id, &r.lanes, r.shingles > 0, replace});
        auto outcome = [&](std::size_t k, IndexOutcome&& o) {
            const Record& r = group[k];
            if (o.status == IndexOutcome::Status::id_stored || o.status == IndexOutcome::Status::id_repeated) {
                ++summary.skipped;
                observer.skipped(json::quote(r.id) +
                                 (r.origin.empty() ? "" : " (" + r.origin + " line " + std::to_string(r.line) + ")") +
                                 (o.status == IndexOutcome::Status::id_stored ? ": id already in the index"
                                                                              : ": id seen before in this run"));
                return;
            }
            if (o.status == IndexOutcome::Status::without_words) ++summary.without_words;
            if (o.replaced) ++summary.replaced;
            if (!o.matches.empty()) ++summary.matched;
            report(r, o);
        };
        if (add) {
            index.add(docs, outcome);
        } else {
            index.query(docs, outcome);
        }
        group.clear();
    };
    fingerprint_corpus(texts, threads, [&](Result&& r) {
        observer.fingerprinted(++summary.documents);
        if (!r.record) {
            ++summary.skipped;
            observer.skipped(r.error);
            return;
        }
        summary.ids.count(corpus, *r.record);
        group.push_back(std::move(*r.record));
        group.back().id = name_of(group.back());
        if (group.size() == GROUP_DOCS) run();
    });
    if (!group.empty()) run();
    return summary;
}

}  // namespace vorn::dedup
