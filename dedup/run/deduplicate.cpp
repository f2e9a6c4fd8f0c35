// The pipeline every run shares (the search, its pairs joined and kept,
// spilled when numbering needs the room, numbered and grouped), fed by a
// corpus on the pool or by signatures in memory; and what Found reads back.
#include "vorn/dedup/run/deduplicate.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vorn/dedup/corpus/copies.h"
#include "vorn/dedup/corpus/pool.h"
#include "vorn/dedup/formats/shingle_file.h"
#include "dedup/run/found.h"

namespace vorn::dedup {

namespace {

// The search over the documents added to `search`, run once: each batch of
// its pairs joined in `clusters` and, unless clusters_only, kept in `pairs`;
// then the clusters numbered and the pairs grouped by them. What the
// clusters need to stay in memory gets it; the pairs go to disk to make the
// room. `sets`: exact verification.
SearchCounts search_and_group(std::unique_ptr<Search> search, Workspace& space, Clusters& clusters, PairList& pairs,
                              bool clusters_only, const ShingleSets* sets, Observer& observer) {
    std::uint64_t paired = 0;
    const SearchCounts counts = search->run(
        [&](std::span<const Pair> batch) {
            for (const Pair& p : batch) clusters.join(p.a, p.b);
            if (!clusters_only) pairs.add(batch);
            observer.paired(paired += batch.size());
        },
        clusters_only ? &clusters : nullptr, sets);
    search.reset();
    if (space.memory.room() < clusters.numbering_bytes()) pairs.spill();
    clusters.number();
    pairs.group(clusters);
    return counts;
}

// A directory that cannot take what does not fit fails the run now, not
// after the work.
void check_workspace(Workspace& space, std::size_t memory) {
    if (memory != UNLIMITED_MEMORY) space.temp.check();
}

// Counts the memory the copies of a corpus's sources take in the run's
// budget while the run lives: the search draws on the same budget.
class CopiesCounted {
public:
    CopiesCounted(SourceCopies* copies, MemoryBudget& budget) : copies_(copies) {
        if (copies_ != nullptr) copies_->hold_in(&budget);
    }
    ~CopiesCounted() {
        if (copies_ != nullptr) copies_->hold_in(nullptr);
    }
    CopiesCounted(const CopiesCounted&) = delete;
    CopiesCounted& operator=(const CopiesCounted&) = delete;

private:
    SourceCopies* copies_;
};

}  // namespace

Found deduplicate(const Corpus& corpus, const DedupOptions& options, Observer& observer) {
    auto parts = std::make_unique<Found::Parts>(options);
    Found::Parts& found = *parts;
    const CopiesCounted copies_counted(corpus.copies, found.workspace.memory);
    Summary& summary = found.summary;
    check_workspace(found.workspace, options.memory);
    std::unique_ptr<Search> search = make_search(options.search, &found.workspace);
    // Exact verification: texts give their sets as they are fingerprinted,
    // stored fingerprints the ones stored beside them (all opened now, so
    // that a missing one stops the run before any work).
    Corpus with_sets = corpus;
    std::vector<std::unique_ptr<ShingleSetReader>> stored_sets(corpus.sources.size());
    if (options.verify == Verify::exact) {
        found.sets.emplace(found.workspace);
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
        summary.ids.count(corpus, *r.record);
        if (r.record->shingles == 0) {  // all such texts would match each other
            ++summary.without_words;
            observer.outcome(r, std::nullopt);
            return;
        }
        // Segmenting is the remedy: a run that does needs no word of them.
        if (!corpus.segment && looks_unspaced(r.record->words, r.record->canonical_bytes)) {
            ++summary.unspaced;
            observer.unspaced(*r.record);
        }
        const DocNumber d = found.documents.add(*r.record);
        found.clusters.add_documents(1);
        search->add(d, r.record->lanes);
        if (found.sets) {
            if (ShingleSetReader* stored = stored_sets[r.record->source].get()) stored->read_for(*r.record);
            found.sets->add(d, r.record->shingle_set);
        }
        observer.outcome(r, d);
    });
    for (const auto& stored : stored_sets) {
        if (stored) stored->finish();
    }
    // A repeated document (a stored record given twice, a JSON Lines id used
    // again in its file) would pair with itself or make the output
    // ambiguous: the first one counts.
    found.documents.settle_names([&](DocNumber d, const std::string& why) {
        ++summary.skipped;
        search->exclude(d);
        observer.skipped(why);
        observer.repeated(d);
    });
    summary.fingerprint_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    observer.searching();
    const auto searching = std::chrono::steady_clock::now();
    if (found.sets) found.sets->finish();
    summary.search = search_and_group(std::move(search), found.workspace, found.clusters, found.pairs,
                                      options.clusters_only, found.sets ? &*found.sets : nullptr, observer);
    summary.search_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - searching).count();
    return Found(std::move(parts));
}

Clustered deduplicate(std::span<const Signature> signatures, const SignatureOptions& options, Observer& observer) {
    const std::size_t n = signatures.size();
    if (!options.compared.empty() && options.compared.size() != n) {
        throw std::invalid_argument("one compared flag per signature");
    }
    if (ranks_documents(options.keep) && options.ranks.size() != n) {
        throw std::invalid_argument("one rank per signature");
    }
    Workspace space(options.memory, options.temp_dir);
    check_workspace(space, options.memory);
    // The search numbers the compared documents from 0; `given` maps back.
    std::vector<DocNumber> given;
    std::unique_ptr<Search> search = make_search(options.search, &space);
    for (std::size_t i = 0; i < n; ++i) {
        if (!options.compared.empty() && !options.compared[i]) continue;
        search->add(static_cast<DocNumber>(given.size()), signatures[i]);
        given.push_back(static_cast<DocNumber>(i));
    }
    observer.searching();
    Clusters clusters(given.size(), &space.memory);
    PairList pairs(&space);
    Clustered out;
    out.counts = search_and_group(std::move(search), space, clusters, pairs, false, nullptr, observer);
    out.cluster_of.assign(n, 0);
    for (std::size_t k = 0; k < given.size(); ++k)
        out.cluster_of[given[k]] = clusters.cluster_of(static_cast<DocNumber>(k));
    out.pairs.reserve(static_cast<std::size_t>(pairs.size()));
    for (std::uint32_t c = 1; c <= clusters.size(); ++c) {
        for (Pair p; pairs.next(c, p);) out.pairs.push_back({given[p.a], given[p.b], p.agree});
    }
    std::vector<Rank> ranks;
    if (ranks_documents(options.keep)) {
        ranks.reserve(given.size());
        for (DocNumber g : given) ranks.push_back(options.ranks[g]);
    }
    out.survivors = choose_survivors(clusters, options.keep, ranks);
    for (DocNumber& d : out.survivors) d = given[d];
    return out;
}

Clustered cluster_pairs(std::size_t n, std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                        KeepRule::Policy keep, std::span<const Rank> ranks) {
    if (a.size() != b.size()) throw std::invalid_argument("as many ends on both sides");
    if (ranks_documents(keep) && ranks.size() != n) throw std::invalid_argument("one rank per document");
    Clusters clusters(n);
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] >= n || b[i] >= n) throw std::out_of_range("an edge's node is out of range");
        clusters.join(a[i], b[i]);
    }
    clusters.number();
    Clustered out;
    out.cluster_of.resize(n);
    for (std::size_t d = 0; d < n; ++d) out.cluster_of[d] = clusters.cluster_of(static_cast<DocNumber>(d));
    out.survivors = choose_survivors(clusters, keep, ranks);
    return out;
}

Found::Found(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Found::Found(Found&&) noexcept = default;
Found& Found::operator=(Found&&) noexcept = default;
Found::~Found() = default;

const Summary& Found::summary() const { return parts_->summary; }
std::size_t Found::documents() const { return parts_->documents.size(); }
std::string Found::id(DocNumber d) const { return parts_->documents.id(d); }
void Found::id(DocNumber d, std::string& out) const { parts_->documents.id(d, out); }
std::size_t Found::clusters() const { return parts_->clusters.size(); }
std::uint32_t Found::cluster_of(DocNumber d) const { return parts_->clusters.cluster_of(d); }
std::span<const DocNumber> Found::members(std::uint32_t cluster) const { return parts_->clusters.members(cluster); }
bool Found::next_pair(std::uint32_t cluster, Pair& out) { return parts_->pairs.next(cluster, out); }
std::uint64_t Found::pairs() const { return parts_->pairs.size(); }
bool Found::exact() const { return parts_->sets.has_value(); }
Overlap Found::overlap(DocNumber a, DocNumber b) const { return parts_->sets->overlap(a, b, parts_->scratch); }
std::size_t Found::memory_peak() const { return parts_->workspace.memory.peak(); }
std::size_t Found::memory_limit() const { return parts_->workspace.memory.limit(); }
std::size_t Found::memory_room() const { return parts_->workspace.memory.room(); }
std::uint64_t Found::spilled() const { return parts_->workspace.temp.written(); }
const std::string& Found::temporary_directory() const { return parts_->workspace.temp.dir(); }

}  // namespace vorn::dedup
