// The one pipeline of a run: over signatures in memory (as the Python
// package and C++ callers give them) it finds the clusters and pairs it
// finds over a corpus of the same documents; signatures left out are in no
// cluster; and the clusters of pairs found elsewhere (the Dask search's).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "vorn/dedup/run/deduplicate.h"
#include "vorn_text.hpp"

namespace {

namespace dedup = vorn::dedup;

// Families of a 120-word text and copies with a few words replaced, some of
// them exact copies, in input order; their signatures; and the same as a
// JSON Lines file.
struct Documents {
    std::vector<dedup::Signature> signatures;
    std::string jsonl;
};

const Documents& documents() {
    static const Documents fixture = [] {
        Documents d;
        std::mt19937_64 rng(7);
        auto word = [&] { return "w" + std::to_string(rng() % 50000); };
        d.jsonl = testing::TempDir() + "/dedup_run_documents.jsonl";
        std::ofstream out(d.jsonl);
        for (int family = 0; family < 40; ++family) {
            std::vector<std::string> base(120);
            for (auto& w : base) w = word();
            for (int member = 0; member < 3 + family % 3; ++member) {
                std::vector<std::string> v = base;
                const std::size_t edits = member == 0 || family % 5 == 0 ? 0 : rng() % 8;
                for (std::size_t e = 0; e < edits; ++e) v[rng() % v.size()] = word();
                std::string text;
                for (const auto& w : v) text += (text.empty() ? "" : " ") + w;
                d.signatures.push_back(vorn::text::Fingerprint::of(text).signature());
                out << "{\"id\":\"d" << d.signatures.size() - 1 << "\",\"text\":\"" << text << "\"}\n";
            }
        }
        return d;
    }();
    return fixture;
}

dedup::SearchOptions search_options() {
    dedup::SearchOptions o;
    o.banding = dedup::choose_banding(o.threshold);
    o.threads = 2;
    return o;
}

using Pairs = std::vector<std::tuple<dedup::DocNumber, dedup::DocNumber, std::uint32_t>>;

TEST(DedupRun, SignaturesGiveWhatTheCorpusGives) {
    const Documents& d = documents();
    dedup::Corpus corpus;
    corpus.sources.push_back({dedup::Source::Kind::jsonl, d.jsonl});
    dedup::DedupOptions corpus_options;
    corpus_options.search = search_options();
    dedup::Observer quiet;
    dedup::Found found = dedup::deduplicate(corpus, corpus_options, quiet);
    ASSERT_EQ(found.documents(), d.signatures.size());
    ASSERT_GT(found.clusters(), 30u);
    ASSERT_GT(found.summary().search.identical, 0u);  // exact copies take their own path
    Pairs from_corpus;
    for (std::uint32_t c = 1; c <= found.clusters(); ++c) {
        for (dedup::Pair p; found.next_pair(c, p);) from_corpus.emplace_back(p.a, p.b, p.agree);
    }

    for (auto keep : {dedup::KeepRule::Policy::first, dedup::KeepRule::Policy::last}) {
        dedup::SignatureOptions options;
        options.search = search_options();
        options.keep = keep;
        const dedup::Clustered run = dedup::deduplicate(d.signatures, options, quiet);
        Pairs from_signatures;
        for (const dedup::Pair& p : run.pairs) from_signatures.emplace_back(p.a, p.b, p.agree);
        EXPECT_EQ(from_signatures, from_corpus);
        EXPECT_EQ(run.counts.identical, found.summary().search.identical);
        ASSERT_EQ(run.survivors.size(), found.clusters());
        for (dedup::DocNumber doc = 0; doc < d.signatures.size(); ++doc) {
            ASSERT_EQ(run.cluster_of[doc], found.cluster_of(doc)) << doc;
        }
        for (std::uint32_t c = 1; c <= found.clusters(); ++c) {
            const auto members = found.members(c);
            EXPECT_EQ(run.survivors[c - 1], keep == dedup::KeepRule::Policy::first ? members.front() : members.back());
        }
    }
}

TEST(DedupRun, SignaturesLeftOutAreInNoCluster) {
    const Documents& d = documents();
    dedup::Observer quiet;
    dedup::SignatureOptions options;
    options.search = search_options();
    const dedup::Clustered all = dedup::deduplicate(d.signatures, options, quiet);

    // Every third left out, and a budget that sends the search to disk.
    const std::size_t n = d.signatures.size();
    const auto compared = std::make_unique<bool[]>(n);  // not vector<bool>: a span needs the bools
    for (std::size_t i = 0; i < n; ++i) compared[i] = i % 3 != 1;
    options.compared = {compared.get(), n};
    options.memory = 64 << 10;
    options.keep = dedup::KeepRule::Policy::longest;
    std::vector<double> ranks(d.signatures.size());
    for (std::size_t i = 0; i < ranks.size(); ++i) ranks[i] = static_cast<double>((i * 7919) % 101);
    options.ranks = ranks;
    const dedup::Clustered some = dedup::deduplicate(d.signatures, options, quiet);
    ASSERT_GT(some.pairs.size(), 0u);
    for (std::size_t i = 0; i < n; ++i) {
        if (!compared[i]) {
            EXPECT_EQ(some.cluster_of[i], 0u) << i;
        }
    }
    for (const dedup::Pair& p : some.pairs) {
        EXPECT_TRUE(compared[p.a] && compared[p.b]) << p.a << " " << p.b;
        EXPECT_EQ(some.cluster_of[p.a], some.cluster_of[p.b]);
    }
    for (std::uint32_t c = 1; c <= some.survivors.size(); ++c) {
        const dedup::DocNumber s = some.survivors[c - 1];
        EXPECT_EQ(some.cluster_of[s], c);
        for (std::size_t i = 0; i < n; ++i) {
            if (some.cluster_of[i] == c) {
                EXPECT_TRUE(ranks[i] < ranks[s] || (ranks[i] == ranks[s] && i >= s)) << i;
            }
        }
    }
    EXPECT_LT(some.pairs.size(), all.pairs.size());

    options.compared = options.compared.first(3);
    EXPECT_THROW(dedup::deduplicate(d.signatures, options, quiet), std::invalid_argument);
}

TEST(DedupRun, ClustersOfPairsFoundElsewhere) {
    const std::vector<std::uint32_t> a = {0, 4, 1, 6}, b = {1, 3, 2, 5};
    const std::vector<double> ranks = {1, 5, 2, 0, 9, 3, 3};
    struct Case {
        dedup::KeepRule::Policy keep;
        std::vector<dedup::DocNumber> survivors;
    };
    for (const Case& c :
         {Case{dedup::KeepRule::Policy::first, {0, 3, 5}}, Case{dedup::KeepRule::Policy::last, {2, 4, 6}},
          Case{dedup::KeepRule::Policy::longest, {1, 4, 5}}}) {
        const dedup::Clustered r = dedup::cluster_pairs(7, a, b, c.keep, ranks);
        EXPECT_EQ(r.cluster_of, (std::vector<std::uint32_t>{1, 1, 1, 2, 2, 3, 3}));
        EXPECT_EQ(r.survivors, c.survivors);
        EXPECT_TRUE(r.pairs.empty());
    }
    EXPECT_THROW(dedup::cluster_pairs(4, a, b, dedup::KeepRule::Policy::first, {}), std::out_of_range);
}

}  // namespace
