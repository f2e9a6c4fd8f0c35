// The whole run: pool, document table, search and clusters in turn.
#include "dedup/run/deduplicate.h"

#include <chrono>
#include <memory>
#include <vector>

#include "dedup/corpus/copies.h"
#include "dedup/corpus/pool.h"
#include "dedup/formats/shingle_file.h"

namespace vorn::dedup {

std::unique_ptr<Found> deduplicate(const Corpus& corpus, const DedupOptions& options, Observer& observer) {
    auto found = std::make_unique<Found>(options);
    const CopiesCounted copies_counted(corpus.copies, found->workspace.memory);
    Summary& summary = found->summary;
    // A directory that cannot take what does not fit fails the run now,
    // not after the work.
    if (options.memory != MemoryBudget::unlimited) found->workspace.temp.check();
    std::unique_ptr<Search> search = make_search(options.search, &found->workspace);
    // Exact verification: texts give their sets as they are fingerprinted,
    // stored fingerprints the ones stored beside them (all opened now, so
    // that a missing one stops the run before any work).
    Corpus with_sets = corpus;
    std::vector<std::unique_ptr<ShingleSetReader>> stored_sets(corpus.sources.size());
    if (options.verify == Verify::exact) {
        found->sets.emplace(found->workspace);
        with_sets.shingle_sets = true;
        for (std::size_t i = 0; i < corpus.sources.size(); ++i) {
            const Source& s = corpus.sources[i];
            if (s.kind == Source::Kind::fingerprints) stored_sets[i] = std::make_unique<ShingleSetReader>(s.name);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    fingerprint_corpus(with_sets, options.search.threads, [&](Result&& r) {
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
        const DocNumber d = found->documents.add(*r.record);
        found->clusters.add_documents(1);
        search->add(d, r.record->lanes);
        if (found->sets) {
            if (ShingleSetReader* stored = stored_sets[r.record->source].get()) stored->read_for(*r.record);
            found->sets->add(d, r.record->shingle_set);
        }
        observer.outcome(r, d);
    });
    for (const auto& stored : stored_sets) {
        if (stored) stored->finish();
    }
    // A repeated document (a stored record given twice, a JSON Lines id used
    // again in its file) would pair with itself or make the output
    // ambiguous: the first one counts.
    found->documents.settle_names([&](DocNumber d, const std::string& why) {
        ++summary.skipped;
        search->exclude(d);
        observer.skipped(why);
        observer.repeated(d);
    });
    summary.fingerprint_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    observer.searching();
    const auto searching = std::chrono::steady_clock::now();
    if (found->sets) found->sets->finish();
    Clusters& clusters = found->clusters;
    summary.search = search->run(
        [&](std::span<const Pair> batch) {
            for (const Pair& p : batch) clusters.join(p.a, p.b);
            if (!options.clusters_only) found->pairs.add(batch);
        },
        options.clusters_only ? &clusters : nullptr, found->sets ? &*found->sets : nullptr);
    search.reset();
    // The clusters' lists must stay in memory; pairs can wait on disk.
    if (found->workspace.memory.room() < clusters.numbering_bytes()) found->pairs.spill();
    clusters.number();
    found->pairs.group(clusters);
    summary.search_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - searching).count();
    return found;
}

}  // namespace vorn::dedup
