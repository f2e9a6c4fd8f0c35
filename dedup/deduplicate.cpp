// The whole run: pool, document table, search and clusters in turn.
#include "dedup/deduplicate.hpp"

#include <chrono>
#include <memory>

#include "dedup/pool.hpp"

namespace vorn::dedup {

Found deduplicate(const Corpus& corpus, const SearchOptions& options, Observer& observer) {
    Found found;
    Summary& summary = found.summary;
    std::unique_ptr<Search> search = make_search(options);
    const auto start = std::chrono::steady_clock::now();
    fingerprint_corpus(corpus, options.threads, [&](Result&& r) {
        observer.fingerprinted(++summary.documents);
        if (!r.record) {
            ++summary.skipped;
            observer.skipped(r.error);
            observer.outcome(r, std::nullopt);
            return;
        }
        if (r.record->shingles == 0) {  // all such texts would match each other
            ++summary.without_words;
            observer.outcome(r, std::nullopt);
            return;
        }
        if (looks_unspaced(r.record->words, r.record->canonical_bytes)) ++summary.unspaced;
        const DocNumber d = found.documents.add(*r.record);
        search->add(d, r.record->lanes);
        observer.outcome(r, d);
    });
    // A repeated document (a stored record given twice, a JSON Lines id used
    // again in its file) would pair with itself or make the output
    // ambiguous: the first one counts.
    found.documents.settle_names([&](DocNumber d, const std::string& why) {
        ++summary.skipped;
        search->exclude(d);
        observer.skipped(why);
        observer.repeated(d);
    });
    summary.fingerprint_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    observer.searching();
    found.clusters = Clusters(found.documents.size());
    summary.search = search->run([&](std::span<const Pair> batch) {
        for (const Pair& p : batch) found.clusters.join(p.a, p.b);
        found.pairs.add(batch);
    });
    search.reset();
    found.clusters.number();
    found.pairs.group(found.clusters);
    return found;
}

}  // namespace vorn::dedup
